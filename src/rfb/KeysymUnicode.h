#pragma once
// X11 keysym <-> Unicode correspondence for the keysym blocks the servers understand.
#include <cstddef>
#include <cstdint>
#include <vector>

class KeysymUnicode {
public:
    explicit KeysymUnicode(int initialCapacity);
    void addPair(int32_t keysym, int32_t ucs);
    int32_t ucsToKeysym(int32_t code) const;
    // The keysym an X server knows for a character: EuroSign for the euro, the table's legacy
    // keysym where X11 still uses one, and 0x01000000 + the code point for every other
    // character (X11's rule for all of Unicode). Function-key keysyms pass unchanged.
    int32_t ucsToKeysymX11(int32_t code) const;
    int32_t keysymToUcs(int32_t code) const;
    int size() const { return count_; }
    // Pairs the storage holds before it grows.
    size_t capacity() const { return values_.size(); }
    int32_t getKeysym(int i) const;
    int32_t getUcs(int i) const;
    // Throws RfbError "IndexOutOfBoundsException" when i >= size().
    void remove(int i);

    struct Pair {
        int32_t keysym;
        int32_t ucs;
    };

private:
    // Filled by the constructor; afterwards read-only unless addPair or remove is called.
    std::vector<Pair> values_;
    int count_ = 0;
};
