// elf-rename-symbol FILE OLD NEW
//
// Renames one dynamic symbol of a linked ELF64 little-endian shared object in
// place, for names an ELF linker cannot produce itself (it reads '@' as a
// version separator). NEW must have the length of OLD; the string is rewritten
// in .dynstr and the SysV hash table is rebuilt. Objects with a GNU hash table
// are refused: link them with --hash-style=sysv.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Returns 1, the exit status of a failure, so that main can report and leave in one statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "elf-rename-symbol: %s\n", message.c_str());
    return 1;
}

// The hash of the System V ABI. The dynamic loader computes it for each name it looks up this way,
// so the two must agree bit for bit. The top four bits are folded into bits 4 to 7 and then
// cleared, which keeps h below 2^28, so the next shift by four loses nothing. For "ab", h is 0x61,
// then 0x610 + 0x62 = 0x672.
uint32_t ElfHash(const char* name) {
    uint32_t h = 0;
    // Bytes are taken as unsigned: a signed char above 0x7f would be added as a negative number
    // and give another hash.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = (h << 4) + *p;
        const uint32_t g = h & 0xf0000000u;
        if (g != 0) {
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h;
}

// Copies a T out of the image with memcpy, since a file offset need not be aligned for T. On
// failure out keeps its old value, which the reading of the hash table counts in main relies on.
template <typename T>
bool Read(const std::vector<char>& image, uint64_t offset, T& out) {
    // The room left is found by subtraction, after the first test has ruled out a negative result,
    // so an offset near 2^64 cannot wrap round and pass.
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, image.data() + offset, sizeof(T));
    return true;
}

}  // namespace

// The edits are made on a copy of the file in memory and the file on disk is replaced as the last
// step, so a refusal on the way leaves it as it was.
int main(int argc, char** argv) {
    if (argc != 4) {
        return Fail("usage: elf-rename-symbol FILE OLD NEW");
    }
    const std::string path = argv[1];
    const std::string oldName = argv[2];
    const std::string newName = argv[3];
    if (oldName.size() != newName.size()) {
        return Fail("OLD and NEW must have the same length");
    }

    std::vector<char> image;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return Fail("cannot read " + path);
        }
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Elf64_Ehdr header;
    if (!Read(image, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return Fail(path + " is not a little-endian ELF64 file");
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!Read(image, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) {
            return Fail("truncated section header table");
        }
    }

    // These point into sections, which must not be resized from here on.
    const Elf64_Shdr* dynsym = nullptr;
    const Elf64_Shdr* hash = nullptr;
    const Elf64_Shdr* dynamic = nullptr;
    std::vector<const Elf64_Shdr*> versionSections;
    for (const Elf64_Shdr& s : sections) {
        switch (s.sh_type) {
            case SHT_DYNSYM: dynsym = &s; break;
            case SHT_HASH: hash = &s; break;
            case SHT_DYNAMIC: dynamic = &s; break;
            // A GNU hash table needs the symbols sorted by bucket, so a new name could force the
            // symbol table itself into another order, with the indices that relocations hold.
            case SHT_GNU_HASH: return Fail(path + " has a GNU hash table; link with --hash-style=sysv");
            case SHT_GNU_verneed:
            case SHT_GNU_verdef: versionSections.push_back(&s); break;
            default: break;
        }
    }
    // sh_link is the index of the symbol table's string section and is used as a subscript below,
    // hence the range check.
    if (dynsym == nullptr || hash == nullptr || dynsym->sh_link >= sections.size()) {
        return Fail(path + " has no dynamic symbol table or no SysV hash table");
    }
    const Elf64_Shdr& dynstr = sections[dynsym->sh_link];
    const size_t symbolCount = dynsym->sh_size / sizeof(Elf64_Sym);

    // Gives the string at an offset in .dynstr, or null if the offset lies outside the section or
    // no terminator follows before its end. The pointer leads into image, so after the rename the
    // same call yields the new name.
    auto nameAt = [&](uint64_t offset) -> const char* {
        if (offset >= dynstr.sh_size) {
            return nullptr;
        }
        const char* p = image.data() + dynstr.sh_offset + offset;
        if (std::memchr(p, '\0', dynstr.sh_size - offset) == nullptr) {
            return nullptr;
        }
        return p;
    };

    // Find the symbol, and collect every other reference into .dynstr so that a
    // string shared with another name (tail merging) is never rewritten.
    int64_t target = -1;
    uint64_t targetOffset = 0;
    std::vector<uint64_t> otherReferences;
    // Entry 0 is the reserved null symbol of every ELF symbol table.
    for (size_t i = 1; i < symbolCount; ++i) {
        Elf64_Sym sym;
        Read(image, dynsym->sh_offset + i * sizeof(Elf64_Sym), sym);
        const char* name = nameAt(sym.st_name);
        // The first match becomes the target. A later symbol of the same name counts as another
        // reference, so two symbols that share one string are refused instead of both being
        // renamed.
        if (name != nullptr && oldName == name && target < 0) {
            target = static_cast<int64_t>(i);
            targetOffset = sym.st_name;
        } else {
            otherReferences.push_back(sym.st_name);
        }
    }
    if (target < 0) {
        return Fail("no dynamic symbol named " + oldName + " in " + path);
    }
    if (dynamic != nullptr) {
        for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic->sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            Read(image, dynamic->sh_offset + off, entry);
            // The value of these tags is an offset in .dynstr. Values of other tags can be
            // addresses or sizes, which might fall within the string by chance.
            if (entry.d_tag == DT_NEEDED || entry.d_tag == DT_SONAME || entry.d_tag == DT_RPATH ||
                entry.d_tag == DT_RUNPATH) {
                otherReferences.push_back(entry.d_un.d_val);
            }
        }
    }
    for (const Elf64_Shdr* s : versionSections) {
        // Version records form linked lists: sh_info counts the entries, and each next or aux
        // field is a distance in bytes from the start of its own record. The counts bound both
        // loops, so a next field of zero cannot make them endless.
        uint64_t off = s->sh_offset;
        for (uint32_t n = 0; n < s->sh_info; ++n) {
            if (s->sh_type == SHT_GNU_verneed) {
                Elf64_Verneed need;
                if (!Read(image, off, need)) break;
                otherReferences.push_back(need.vn_file);
                uint64_t auxOff = off + need.vn_aux;
                for (uint16_t a = 0; a < need.vn_cnt; ++a) {
                    Elf64_Vernaux aux;
                    if (!Read(image, auxOff, aux)) break;
                    otherReferences.push_back(aux.vna_name);
                    auxOff += aux.vna_next;
                }
                off += need.vn_next;
            } else {
                Elf64_Verdef def;
                if (!Read(image, off, def)) break;
                uint64_t auxOff = off + def.vd_aux;
                for (uint16_t a = 0; a < def.vd_cnt; ++a) {
                    Elf64_Verdaux aux;
                    if (!Read(image, auxOff, aux)) break;
                    otherReferences.push_back(aux.vda_name);
                    auxOff += aux.vda_next;
                }
                off += def.vd_next;
            }
        }
    }
    for (uint64_t ref : otherReferences) {
        if (ref >= targetOffset && ref <= targetOffset + oldName.size()) {
            return Fail("the string of " + oldName + " is shared with another name");
        }
    }

    // With equal lengths the terminator and the offsets of other strings stay put. This must come
    // before the hash table is rebuilt, as the names are read back from image there.
    std::memcpy(image.data() + dynstr.sh_offset + targetOffset, newName.data(), newName.size());

    // Rebuild the SysV hash table: nbucket, nchain, buckets, chains.
    uint32_t bucketCount = 0;
    // Both counts start at zero, so a failed read leaves a value that the check below refuses:
    // symbolCount is at least 2 once a target has been found.
    uint32_t chainCount = 0;
    Read(image, hash->sh_offset, bucketCount);
    Read(image, hash->sh_offset + 4, chainCount);
    // The new table goes into the space of the old one, so its counts must fit the symbol table
    // and the section. With 3 buckets and 10 symbols it needs (2 + 3 + 10) * 4 = 60 bytes; 2ull
    // keeps the sum in 64 bits.
    if (bucketCount == 0 || chainCount != symbolCount ||
        hash->sh_size < (2ull + bucketCount + chainCount) * 4) {
        return Fail("unexpected hash table layout");
    }
    std::vector<uint32_t> buckets(bucketCount, 0);
    std::vector<uint32_t> chains(chainCount, 0);
    for (size_t i = 1; i < symbolCount; ++i) {
        Elf64_Sym sym;
        Read(image, dynsym->sh_offset + i * sizeof(Elf64_Sym), sym);
        const char* name = nameAt(sym.st_name);
        if (name == nullptr) {
            return Fail("bad symbol name offset");
        }
        const uint32_t bucket = ElfHash(name) % bucketCount;
        // Puts the symbol at the head of its bucket's chain, where 0 marks the end. If symbols 1
        // and 4 share a bucket, it ends as 4, with chains[4] = 1 and chains[1] = 0.
        chains[i] = buckets[bucket];
        buckets[bucket] = static_cast<uint32_t>(i);
    }
    // The two counts in the first 8 bytes stay as they are; the chains follow directly after the
    // buckets.
    std::memcpy(image.data() + hash->sh_offset + 8, buckets.data(), buckets.size() * 4);
    std::memcpy(image.data() + hash->sh_offset + 8 + buckets.size() * 4, chains.data(),
                chains.size() * 4);

    // The temporary file lies beside the target, since a rename works within one file system. The
    // inner block closes it before the rename.
    const std::string temporary = path + ".renaming";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
        if (!out) {
            return Fail("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return Fail("cannot replace " + path);
    }
    return 0;
}
