#pragma once
// The file-transfer side of a session as the viewer sees it. The engine and its window live in
// a layer above the viewer, which reaches them through a factory the program installs.
#include <QWidget>
#include <functional>
#include <memory>

class RfbConnection;

class FileTransferLink {
public:
    virtual ~FileTransferLink() = default;
    // Session thread: one file-transfer message, after its type byte.
    virtual void readMessage() = 0;
    // Any thread: a file is being sent or received.
    virtual bool transferRunning() const = 0;
    // UI thread: a new window for this session; it frees itself when it closes.
    virtual QWidget* createWindow(QWidget* owner) = 0;
    // Called whenever the window starts or stops being in use (shown or activated; minimized
    // or closed). While in use the viewer takes no input and asks for no updates.
    std::function<void(bool)> inUseChanged;
};

// Makes the file-transfer side of a session on its protocol engine; it lives as long as the
// session and takes its window with it.
using FileTransferFactory = std::function<std::unique_ptr<FileTransferLink>(RfbConnection* rfb)>;
