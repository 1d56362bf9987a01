#pragma once
// TightVNC capability records and the containers that match a server's list against ours.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rfb/IoHandler.h"

class CapabilityInfo {
public:
    CapabilityInfo() = default;
    CapabilityInfo(int32_t code, const std::string& vendorSignature,
                   const std::string& nameSignature, const std::string& description);
    // Signatures as they come off the wire, decoded in the system code page.
    CapabilityInfo(int32_t code, const Bytes& vendorSignature, const Bytes& nameSignature);

    int32_t getCode() const { return code; }
    std::string getDescription() const { return description; }
    bool isEnabled() const { return enabled; }
    void enable() { enabled = true; }
    bool equals(const CapabilityInfo& other) const;
    bool enableIfEquals(const CapabilityInfo& other);

    int32_t code = 0;
    std::string vendorSignature;
    std::string nameSignature;
    std::string description;
    bool enabled = false;
};

class CapabilityList {
public:
    void add(const CapabilityInfo& info);
    void add(int32_t code, const std::string& vendor, const std::string& name,
             const std::string& desc);
    bool isKnown(int32_t code) const;
    const CapabilityInfo* getInfo(int32_t code) const;
    std::string getDescription(int32_t code) const;
    bool enable(const CapabilityInfo& other);
    bool isEnabled(int32_t code) const;
    int numEnabled() const { return int(orderedList_.size()); }
    int32_t getByOrder(int idx) const;

private:
    std::map<int32_t, CapabilityInfo> infoMap_;
    std::vector<int32_t> orderedList_;  // codes in the order they were enabled
};
