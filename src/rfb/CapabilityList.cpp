/*
 * Keeps the known capabilities keyed by code. enable matches a received record against the known
 * entry by code and both signatures. A matching entry is marked enabled, and its code is appended
 * once to the enable-order list that getByOrder reads.
 */
#include "rfb/CapabilityList.h"

#include "common/CodePage.h"

CapabilityInfo::CapabilityInfo(int32_t c, const std::string& v, const std::string& n,
                               const std::string& d)
    : code(c), vendorSignature(v), nameSignature(n), description(d) {}

CapabilityInfo::CapabilityInfo(int32_t c, const Bytes& v, const Bytes& n)
    : code(c),
      vendorSignature(decodeCodePage(std::string(v.begin(), v.end()), systemCodePage())),
      nameSignature(decodeCodePage(std::string(n.begin(), n.end()), systemCodePage())) {}

bool CapabilityInfo::equals(const CapabilityInfo& o) const {
    return code == o.code && vendorSignature == o.vendorSignature &&
           nameSignature == o.nameSignature;
}

bool CapabilityInfo::enableIfEquals(const CapabilityInfo& o) {
    // The flag is never cleared, so an entry enabled earlier still returns true even when o
    // doesn't match.
    if (equals(o)) enabled = true;
    return enabled;
}

void CapabilityList::add(const CapabilityInfo& info) {
    // A second add with the same code replaces the entry, resetting its enabled flag.
    infoMap_[info.code] = info;
}

void CapabilityList::add(int32_t code, const std::string& vendor, const std::string& name,
                         const std::string& desc) {
    add(CapabilityInfo(code, vendor, name, desc));
}

bool CapabilityList::isKnown(int32_t code) const {
    return infoMap_.count(code) != 0;
}

const CapabilityInfo* CapabilityList::getInfo(int32_t code) const {
    auto it = infoMap_.find(code);
    return it == infoMap_.end() ? nullptr : &it->second;
}

std::string CapabilityList::getDescription(int32_t code) const {
    auto* i = getInfo(code);
    return i ? i->description : std::string();
}

bool CapabilityList::enable(const CapabilityInfo& other) {
    auto it = infoMap_.find(other.code);
    if (it == infoMap_.end()) return false;
    bool was = it->second.enabled;
    if (!it->second.enableIfEquals(other)) return false;
    // Only the first enabling records the code, so a capability repeated in the received list
    // appears once.
    if (!was) orderedList_.push_back(other.code);
    return true;
}

bool CapabilityList::isEnabled(int32_t code) const {
    auto* i = getInfo(code);
    return i && i->enabled;
}

int32_t CapabilityList::getByOrder(int idx) const {
    // Out-of-range indexes give 0.
    if (idx < 0 || idx >= int(orderedList_.size())) return 0;
    return orderedList_[size_t(idx)];
}
