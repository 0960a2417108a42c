#pragma once

#include "core/host/HostCapabilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

namespace halvane::test {

// A folder laid out like a host for HostCapabilities: os-release, /proc, /dev/kvm, the
// programs and firmware files at their Debian paths. Empty until a test adds to it.
class FakeHostRoot
{
public:
    enum class Kvm { absent, notUsable, usable };

    QString path() const { return m_dir.path(); }
    QString at(const QString &absolute) const { return m_dir.path() + absolute; }

    FakeHostRoot &file(const QString &absolute, const QByteArray &content)
    {
        const QString target = at(absolute);
        QDir().mkpath(QFileInfo(target).path());
        QFile out(target);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(content);
        return *this;
    }

    // A shell script that prints `versionLine` for "--version" (exit status `status`).
    FakeHostRoot &program(const QString &absolute, const QByteArray &versionLine = {}, int status = 0)
    {
        file(absolute, "#!/bin/sh\nprintf '%s\\n' '" + versionLine + "'\nexit " + QByteArray::number(status) + "\n");
        QFile::setPermissions(at(absolute), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther);
        return *this;
    }

    FakeHostRoot &architecture(const QByteArray &name) { return file(QStringLiteral("/proc/sys/kernel/arch"), name + '\n'); }

    // notUsable is a folder at /dev/kvm: it exists but cannot be opened for writing, even by
    // root (tests run as root, which permission bits would not stop).
    FakeHostRoot &kvm(Kvm state)
    {
        QFile::remove(at(QStringLiteral("/dev/kvm")));
        QDir(at(QStringLiteral("/dev/kvm"))).removeRecursively();
        if (state == Kvm::notUsable)
            QDir().mkpath(at(QStringLiteral("/dev/kvm")));
        else if (state == Kvm::usable)
            file(QStringLiteral("/dev/kvm"), {});
        return *this;
    }

    FakeHostRoot &debian12()
    {
        return file(QStringLiteral("/etc/os-release"),
                    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                    "ID=debian\n")
            .file(QStringLiteral("/proc/sys/kernel/osrelease"), "6.1.0-18-arm64\n");
    }

    // Everything Debian's packages of the application's dependencies install.
    FakeHostRoot &fullInstall()
    {
        program(QStringLiteral("/usr/bin/qemu-system-aarch64"), "QEMU emulator version 7.2.9 (Debian 1:7.2+dfsg-7)");
        program(QStringLiteral("/usr/bin/qemu-img"), "qemu-img version 7.2.9 (Debian 1:7.2+dfsg-7)");
        file(QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.fd"), "code");
        file(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd"), "vars");
        program(QStringLiteral("/usr/bin/swtpm"), "TPM emulator version 0.7.1, Copyright (c) 2014-2021 IBM Corp.");
        for (const char *tool : {"/usr/bin/xorriso", "/usr/bin/ssh", "/usr/bin/scp", "/usr/bin/ssh-keygen"})
            program(QString::fromLatin1(tool));
        return *this;
    }

    void remove(const QString &absolute) { QFile::remove(at(absolute)); }

    // Sources over this folder with `environment` (no D-Bus unless it names a bus).
    HostCapabilities::Sources sources(QProcessEnvironment environment = QProcessEnvironment()) const
    {
        HostCapabilities::Sources sources;
        sources.root = path();
        sources.environment = std::move(environment);
        sources.userID = 1000;
        return sources;
    }

    std::shared_ptr<HostCapabilities> capabilities(QProcessEnvironment environment = QProcessEnvironment()) const
    {
        return std::make_shared<HostCapabilities>(sources(std::move(environment)));
    }

private:
    QTemporaryDir m_dir;
};

} // namespace halvane::test
