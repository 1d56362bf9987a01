#pragma once
// The numbers this program holds at the directory service (the user side's own, those of the
// admin's sessions) and the viewers opened on them. A number is given up with ID_DEL once:
// when its viewer is freed, when the user asks for a new one, or when the program ends.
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
    // Frees the viewers whose teardown is done, or all of them, giving up their numbers.
    void freeViewers(bool all);
    const std::vector<QPointer<ViewerWindow>>& viewers() const { return viewers_; }

private:
    DirectoryLink* link_;
    std::set<std::string> numbers_;
    std::vector<QPointer<ViewerWindow>> viewers_;
};
