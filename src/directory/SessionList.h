#pragma once
// The numbers this program holds at the directory service (the user side's own) and the admin's
// viewers. A number is given up with ID_DEL once: when the user asks for a new one, or when the
// program ends. A partner's number is the partner's to give up, so a viewer's end leaves it
// valid for the next session.
#include <QPointer>
#include <set>
#include <string>
#include <vector>

class DirectoryLink;
class ViewerWindow;

class SessionList {
public:
    // link carries the ID_DEL messages; not owned.
    explicit SessionList(DirectoryLink* link) : link_(link) {}

    void holdNumber(const std::string& number) { numbers_.insert(number); }
    bool holds(const std::string& number) const { return numbers_.count(number) != 0; }
    // Sends ID_DEL for a number we hold, and forgets it.
    void releaseNumber(const std::string& number);

    void addViewer(ViewerWindow* viewer);
    // Forgets a viewer that never started; the caller frees it.
    void forgetViewer(ViewerWindow* viewer);
    // Frees the viewers whose teardown is done, or all of them.
    void freeViewers(bool all);
    const std::vector<QPointer<ViewerWindow>>& viewers() const { return viewers_; }

private:
    DirectoryLink* link_;
    std::set<std::string> numbers_;
    std::vector<QPointer<ViewerWindow>> viewers_;
};
