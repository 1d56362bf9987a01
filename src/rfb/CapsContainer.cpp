/*
 * Keeps a table of known capabilities keyed by code and records the order in which matching ones
 * are first enabled. Entries come in through add, and a later add with the same code replaces the
 * whole entry, including its enabled flag. enable looks up an incoming capability by code and
 * turns it on only when vendor and name signatures match too. The code is appended to orderedList
 * once, which getByOrder then walks by position.
 */
#include "rfb/CapsContainer.h"

#include "common/CodePage.h"

TCapabilityInfo::TCapabilityInfo(int32_t c, const std::string& v, const std::string& n,
                                 const std::string& d)
    : code(c), vendorSignature(v), nameSignature(n), description(d) {}

// Signatures arrive as raw bytes and are decoded in the system code page; description is left
// empty.
TCapabilityInfo::TCapabilityInfo(int32_t c, const TBytes& v, const TBytes& n)
    : code(c),
      vendorSignature(DecodeCodePage(std::string(v.begin(), v.end()), SystemCodePage())),
      nameSignature(DecodeCodePage(std::string(n.begin(), n.end()), SystemCodePage())) {}

bool TCapabilityInfo::equals(const TCapabilityInfo& o) const {
    return code == o.code && vendorSignature == o.vendorSignature &&
           nameSignature == o.nameSignature;
}

// Returns the flag, not the comparison, so an entry already enabled reports true even when o
// differs.
bool TCapabilityInfo::enableIfEquals(const TCapabilityInfo& o) {
    if (equals(o)) enabled = true;
    return enabled;
}

void TCapsContainer::add(const TCapabilityInfo& capinfo) {
    infoMap[capinfo.code] = capinfo;
}

void TCapsContainer::add(int32_t code, const std::string& vendor, const std::string& name,
                         const std::string& desc) {
    add(TCapabilityInfo(code, vendor, name, desc));
}

bool TCapsContainer::isKnown(int32_t code) const {
    return infoMap.count(code) != 0;
}

const TCapabilityInfo* TCapsContainer::getInfo(int32_t code) const {
    auto it = infoMap.find(code);
    return it == infoMap.end() ? nullptr : &it->second;
}

std::string TCapsContainer::getDescription(int32_t code) const {
    auto* i = getInfo(code);
    return i ? i->description : std::string();
}

bool TCapsContainer::enable(const TCapabilityInfo& other) {
    auto it = infoMap.find(other.code);
    if (it == infoMap.end()) return false;
    bool was = it->second.enabled;
    if (!it->second.enableIfEquals(other)) return false;
    // Only the first enabling is recorded, so a capability listed twice appears once in the order.
    if (!was) orderedList.push_back(other.code);
    return true;
}

bool TCapsContainer::isEnabled(int32_t code) const {
    auto* i = getInfo(code);
    return i && i->enabled;
}

int32_t TCapsContainer::getByOrder(int idx) const {
    // An index outside the list gives 0, a code no entry here has been given.
    if (idx < 0 || idx >= int(orderedList.size())) return 0;
    return orderedList[size_t(idx)];
}
