#pragma once
// pelorin-directory in a temporary folder on a loopback port, and client settings that reach it.
#include <QTemporaryDir>

#include "directory/DirectoryConfig.h"
#include "services/directory/DirTestSupport.h"

struct LocalDirectory {
    QTemporaryDir data;
    dirtest::Service service{data.path().toStdString(), {"--repeater", "rep.test"}};

    DirectoryConfig config() const {
        DirectoryConfig cfg;
        cfg.configuredHost = "127.0.0.1";
        cfg.port = service.port();
        cfg.publicKeyPem = service.publicKey();
        return cfg;
    }
};
