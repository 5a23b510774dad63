// windows.cpp - the platform layer on Windows (Win32 API, wide-character
// paths).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "platform.h"

#include <atomic>
#include <csignal>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Defined here for SDK headers that do not declare this console mode.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace ugv_run::platform {
namespace {

namespace fs = std::filesystem;

// The system's text for an error code, without its line break.
std::string system_message(DWORD code) {
    char *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 in the
    // text, since no arguments are passed for them.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    // The insert of messages such as "%1 is not a valid Win32 application."
    for (std::size_t at; (at = message.find("%1")) != std::string::npos;) {
        // The replacement contains no "%1" itself, so the search comes to an end.
        message.replace(at, 2, "the file");
    }
    // A code without a system text still gives a usable message, such as "Windows error 12345".
    return message.empty() ? "Windows error " + std::to_string(code) : message;
}

// Lets a Win32 code travel in a std::error_code: last_error stores the DWORD as an int, and
// message() casts it back to look up its text.
class WindowsCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return system_message(static_cast<DWORD>(code)); }
};

const std::error_category &windows_category() {
    // Error categories are compared by address, so all codes must refer to this one object.
    static const WindowsCategory category;
    return category;
}

// GetLastError() as an error code; the two that callers tell apart as the
// portable conditions.
std::error_code last_error() {
    // Read first, since a later system call may overwrite it.
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    if (code == ERROR_DIR_NOT_EMPTY) {
        return std::make_error_code(std::errc::directory_not_empty);
    }
    return {static_cast<int>(code), windows_category()};
}

// Converts UTF-8 to UTF-16 in two passes, the first only measuring. The explicit length keeps a
// terminator out of the count: the two bytes of "é" give a length of 1.
std::wstring widen(const std::string &text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// An argument quoted as the C runtime's command-line parser (and
// CommandLineToArgvW) reads it back.
std::wstring quoted(const std::wstring &argument) {
    // Backslashes alone need no quoting, so C:\dir\file passes unchanged. An empty argument does
    // need it: without the quotes it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    // Each round takes a run of backslashes, perhaps none, and the character after it, because the
    // parser treats backslashes specially only in front of a quote.
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubling keeps the backslashes and the extra one escapes the quote: one backslash
            // before a quote becomes 2 * 1 + 1 = 3.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// Owns a handle for one scope, so that each early return closes it. Both invalid values are tested
// because Win32 calls differ in which one they return on failure.
struct Handle {
    HANDLE handle;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
            CloseHandle(handle);
        }
    }
};

// Atomic because Windows runs console handlers on a thread of their own, while catch_interrupts
// may be storing a new value.
std::atomic<void (*)(int)> g_interrupt_handler{nullptr};

// TRUE marks the event as handled, which keeps the process alive; FALSE passes it to the next
// handler and at last to the default one, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
    void (*handler)(int) = g_interrupt_handler.load();
    if (handler == nullptr) {
        return FALSE;
    }
    switch (event) {
    case CTRL_C_EVENT:
        handler(SIGINT);
        return TRUE;
    case CTRL_BREAK_EVENT:
        handler(SIGBREAK);
        return TRUE;
    default:
        return FALSE;  // closing the console ends the process
    }
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Appends what the pipe holds without waiting for more.
void drain(HANDLE pipe, std::string &text) {
    DWORD available = 0;
    char buffer[4096];
    // ReadFile on an empty pipe would block until the child writes, so it is called only after the
    // peek has found bytes. The peek fails once the pipe is empty and its write end closed, which
    // also ends the loop.
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            return;
        }
        text.append(buffer, got);
    }
}

}  // namespace

void *load_library(const fs::path &path, std::string &error) {
    fs::path native = path;
    // LoadLibraryW expects backslashes in a path, not forward slashes.
    native.make_preferred();
    // No message box when the file is not a loadable DLL.
    const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryW(native.c_str());
    // Taken before the error mode is restored, as that call might replace the code. The mode
    // applies to the whole process, hence the restore on success and failure alike.
    const DWORD code = GetLastError();
    SetErrorMode(previous_mode);
    if (module == nullptr) {
        error = system_message(code);
    }
    return reinterpret_cast<void *>(module);
}

void *library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload_library(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the buffer's full size returned, so only a length
        // below the size proves it complete. The buffer then doubles, from 260 to 520 and so on.
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_is_gone(long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process (else: one we may not open)
    }
    // Opening the process does not prove that it runs: an ended one can be opened as long as
    // somebody holds a handle to it. Its object is signalled once it has ended, and the timeout of
    // 0 makes this a test, not a wait.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool stderr_is_terminal() {
    HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a stream redirected to a file or pipe, which is how those are told
    // from a console.
    if (stream == INVALID_HANDLE_VALUE || stream == nullptr || !GetConsoleMode(stream, &mode)) {
        return false;
    }
    // The bar's erase-line escape needs the console's terminal sequences.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(stream, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void catch_interrupts(void (*handler)(int signal)) {
    // Registers the console callback only when no handler was set before; later calls just swap
    // the pointer, since a callback registered twice would be called twice.
    if (g_interrupt_handler.exchange(handler) == nullptr) {
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
}

std::FILE *open_file(const fs::path &path, const char *mode) {
    return _wfopen(path.c_str(), widen(mode).c_str());
}

std::error_code rename_path(const fs::path &from, const fs::path &to) {
    // Without MOVEFILE_COPY_ALLOWED a file is not moved to another volume by copying; such a
    // rename fails instead.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? std::error_code() : last_error();
}

std::error_code rename_no_replace(const fs::path &from, const fs::path &to) {
    // Without the replace flag an existing `to` makes the call fail, and last_error turns that
    // into std::errc::file_exists.
    return MoveFileExW(from.c_str(), to.c_str(), 0) ? std::error_code() : last_error();
}

std::error_code exchange_paths(const fs::path &, const fs::path &) {
    return std::make_error_code(std::errc::not_supported);  // no atomic swap of two folders
}

// Throws when `to` already exists, as no overwrite option is given.
void link_or_copy_file(const fs::path &from, const fs::path &to) { fs::copy_file(from, to); }

FileContent read_regular_file(const fs::path &file, std::uintmax_t max_bytes) {
    FileContent content;
    // Opening never waits (a pipe without a server fails at once); backup
    // semantics open a folder too, so that what was opened is what is checked.
    const Handle opened{CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (opened.handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        content.problem = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "no such file"
                                                                                        : system_message(code);
        return content;
    }
    // A folder counts as FILE_TYPE_DISK too, so it passes here and is refused by its attributes
    // below.
    switch (GetFileType(opened.handle)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_PIPE:
        content.problem = "is a pipe, not a regular file";
        return content;
    case FILE_TYPE_CHAR:
        content.problem = "is a character device, not a regular file";
        return content;
    default:
        content.problem = "is not a regular file";
        return content;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened.handle, &information)) {
        content.problem = system_message(GetLastError());
        return content;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        content.problem = "is a directory";
        return content;
    }
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 0 give 4294967296 bytes.
    const std::uint64_t size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    if (size > max_bytes) {
        content.too_large = true;
        return content;
    }
    content.text.reserve(static_cast<std::size_t>(size));
    char buffer[1 << 16];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(opened.handle, buffer, sizeof buffer, &count, nullptr)) {
            content.problem = system_message(GetLastError());
            content.text.clear();
            return content;
        }
        // A successful read of 0 bytes marks the end of the file.
        if (count == 0) {
            break;
        }
        // The file may grow after the size was read.
        if (content.text.size() + count > max_bytes) {
            content.too_large = true;
            content.text.clear();
            return content;
        }
        content.text.append(buffer, count);
    }
    return content;
}

// Standard output is the pipe that the parent's start set up. The status is not written: wait_one
// takes it from the exit code, so the child's main must return it.
void report_to_parent(const ChildReport &report) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char *data = report.text.data();
    std::size_t left = report.text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(out, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
            return;
        }
        data += written;
        left -= written;
    }
}

// Closing a process handle does not end the process; children not yet collected run on without a
// reader for their report.
ChildProcesses::~ChildProcesses() {
    for (const auto &[process, child] : children_) {
        CloseHandle(as_handle(child.pipe));
        CloseHandle(as_handle(child.process));
    }
}

std::string ChildProcesses::start(std::size_t index, const std::function<ChildReport()> & /*body*/,
                                  const std::vector<std::string> &child_arguments) {
    const fs::path self = executable_path();
    if (self.empty()) {
        return "cannot start a process: " + system_message(GetLastError());
    }
    // This program's own arguments, after the child's.
    std::wstring command_line = quoted(self.wstring());
    for (const std::string &argument : child_arguments) {
        command_line += L' ' + quoted(widen(argument));
    }
    int count = 0;
    if (wchar_t **own = CommandLineToArgvW(GetCommandLineW(), &count)) {
        // Starts at 1 to leave out this process's own program name. Each argument was unquoted by
        // the split and has to be quoted again.
        for (int i = 1; i < count; ++i) {
            command_line += L' ' + quoted(own[i]);
        }
        LocalFree(own);
    }

    // The report comes through a pipe on the child's standard output; only
    // its write end is inherited (and closed here once the child has it, so
    // that no later child inherits it).
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 1 << 16)) {
        return "cannot create a pipe: " + system_message(GetLastError());
    }
    // CreatePipe made both ends inheritable. A child holding a copy of the read end would keep the
    // pipe open after the parent had closed its own.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Inheritance must be on for the child to receive the standard handles. The command line goes
    // in as a writable buffer, since CreateProcessW may modify it.
    const BOOL started = CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    // Saved before CloseHandle can replace it.
    const DWORD code = GetLastError();
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return "cannot start a process: " + system_message(code);
    }
    // Only the process handle is needed, for waiting and for the exit code; wait_one or the
    // destructor closes it.
    CloseHandle(process.hThread);
    const auto key = reinterpret_cast<std::intptr_t>(process.hProcess);
    // The handle value serves as the key; it stays unique while the handle is open, which is as
    // long as the entry exists.
    children_[key] = Child{index, key, reinterpret_cast<std::intptr_t>(read_end), {}};
    return {};
}

void ChildProcesses::forward(int /*signal*/) {}

// Looks at each child in turn without blocking and returns the first that has ended; others that
// ended too are left for later calls.
ChildProcesses::Wait ChildProcesses::wait_one(std::chrono::milliseconds poll, Ended &ended) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        Child &child = it->second;
        drain(as_handle(child.pipe), child.text);  // a report larger than the pipe does not block its child
        if (WaitForSingleObject(as_handle(child.process), 0) != WAIT_OBJECT_0) {
            continue;
        }
        char buffer[4096];
        DWORD got = 0;
        // Fetches what the child wrote between the drain and its end. With the write end closed,
        // ReadFile hands out the remaining bytes and then fails instead of waiting.
        while (ReadFile(as_handle(child.pipe), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            child.text.append(buffer, got);
        }
        DWORD status = 0;
        GetExitCodeProcess(as_handle(child.process), &status);
        CloseHandle(as_handle(child.pipe));
        CloseHandle(as_handle(child.process));
        ended.index = child.index;
        ended.exited = true;
        // Codes above the int range turn negative: 0xC0000005, an access violation, arrives as
        // -1073741819. Such an end also counts as exited, since Windows reports no signal.
        ended.status = static_cast<int>(status);
        ended.signal = 0;
        ended.text = std::move(child.text);
        // Invalidates both `child` and `it`, so the report is moved out before and the loop is
        // left at once.
        children_.erase(it);
        return Wait::ended;
    }
    // Reached when no child has ended, and also when there are no children at all: the call then
    // sleeps and gives none, not failed.
    Sleep(static_cast<DWORD>(poll.count()));
    return Wait::none;
}

}  // namespace ugv_run::platform
