// A configuration that a test writes, read as a port library reads it: from
// the variable, or from a file in a folder of the test's own.
#pragma once

#include "vb32io/internal/library_config.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

struct WrittenConfig {
    WrittenConfig(const char *variable, const QString &fileName, bool fromFile, const QByteArray &config)
        : source{variable, !fromFile, folder.filePath(fileName).toStdString()}
    {
        if (fromFile) {
            QFile file(path());
            if (file.open(QIODevice::WriteOnly))
                file.write(config);
        }
        text = readConfigText(source, fromFile ? nullptr : config.constData());
    }
    QString path() const { return QString::fromStdString(source.path); }

    QTemporaryDir folder;
    ConfigSource source;
    ConfigText text;
};
