// Memo of a pure computation: the result of its last evaluation, reused when
// the inputs are bit for bit those of that evaluation. A pure function of
// bit-identical inputs gives bit-identical results, so the cache changes no
// value; it only spares the transcendental functions of inputs that did not
// change (a vehicle at rest, an origin that stays put). The reset clears it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ugv {

template <typename Inputs, typename Result>
struct EvaluationCache {
    static_assert(std::is_trivially_copyable_v<Inputs> && sizeof(Inputs) % sizeof(double) == 0,
                  "cache keys are compared as bytes: plain doubles, no padding");
    Inputs LastInputs;
    Result LastResult;
    uint8_t Valid;

    // True, with the cached result in `result`, when `inputs` match the last
    // evaluation; otherwise records `inputs` as the key of the next Store.
    bool Lookup(const Inputs& inputs, Result& result) {
        if (Valid != 0 && std::memcmp(&inputs, &LastInputs, sizeof(Inputs)) == 0) {
            result = LastResult;
            return true;
        }
        LastInputs = inputs;
        return false;
    }
    void Store(const Result& result) {
        LastResult = result;
        Valid = 1;
    }
};

}  // namespace ugv
