// The pending-setup files of a VM's bundle ("cloud-init.json", "windows-setup.json") as a
// damaged, hand-edited or foreign bundle may hold them, with a keychain item of any bytes.
// Input: the file's bytes, then optionally a NUL and the item's bytes (no NUL: no item).
// Both stores must load or refuse without throwing anything but the keychain error, and what
// they hand on must stay inside the documents made from it: the cloud-init user data keeps
// every value in a scalar that reads back as the value and holds no character that breaks a
// YAML document; the Windows answer file is well-formed XML.

#include "core/json/JsonParser.h"
#include "engine/VMBundle.h"
#include "services/provisioning/CloudInitSeed.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/provisioning/WindowsUnattend.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

using namespace halvane;

namespace {

const QUuid fuzzVMID = QUuid::fromString(QStringLiteral("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));

// One item per service and account, kept in memory.
class FuzzKeychain final : public KeychainStoreProtocol
{
public:
    std::map<std::pair<QString, QString>, QByteArray> items;

    qint32 save(const QString &service, const QString &account, const QByteArray &data) override
    {
        items[{service, account}] = data;
        return 0;
    }
    std::optional<QByteArray> read(const QString &service, const QString &account) override
    {
        const auto it = items.find({service, account});
        return it == items.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }
    KeychainReadResult readResult(const QString &service, const QString &account) override
    {
        const std::optional<QByteArray> data = read(service, account);
        return data ? KeychainReadResult::found(*data) : KeychainReadResult::notFound();
    }
    void remove(const QString &service, const QString &account) override { items.erase({service, account}); }
};

void writeSetupFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

// The JSON string `quoted` must read back as `text`.
void requireQuotes(const QString &text)
{
    const QString quoted = CloudInitSeed::json(text);
    const JsonValue parsed = parseJson("[" + quoted.toUtf8() + "]");
    const JsonArray *array = parsed.array();
    if (!array || array->size() != 1 || (*array)[0].toString() != text)
        std::abort();
}

// Characters after which a YAML reader no longer reads the document as written.
void requireYAMLSafe(const QString &document)
{
    for (const QChar c : document) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\n') || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029
            || u == 0xFEFF || u == 0xFFFE || u == 0xFFFF)
            std::abort();
    }
}

void requireWellFormedXML(const QString &document)
{
    QXmlStreamReader reader(document);
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir *folder = new QTemporaryDir;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = input.indexOf('\0');
    const QByteArray file = split < 0 ? input : input.left(split);
    const std::optional<QByteArray> secret = split < 0 ? std::nullopt : std::optional(input.mid(split + 1));
    const VMBundle bundle(folder->path());

    FuzzKeychain keychain;
    LinuxCloudSetupStore linuxStore(keychain);
    WindowsSetupStore windowsStore(keychain);
    for (const QString &service : {KeychainHelper::LinuxCloudSetupService, KeychainHelper::WindowsSetupService}) {
        if (secret)
            keychain.save(service, fuzzVMID.toString(QUuid::WithoutBraces).toUpper(), *secret);
    }

    writeSetupFile(bundle.filePath(VMBundle::cloudInitFileName), file);
    if (const std::optional<PendingLinuxCloudSetup> pending = linuxStore.load(fuzzVMID, bundle)) {
        const LinuxCloudSetupRequest &request = pending->request;
        requireQuotes(request.username);
        requireQuotes(request.hostname);
        if (request.packageMirror)
            requireQuotes(*request.packageMirror);
        requireQuotes(pending->passwordHash);
        requireYAMLSafe(CloudInitSeed::userData(request, pending->passwordHash,
                                                QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI fuzz")));
        requireYAMLSafe(CloudInitSeed::metaData(fuzzVMID, request.hostname));
    }

    writeSetupFile(bundle.filePath(VMBundle::windowsSetupFileName), file);
    if (const std::optional<WindowsSetupDraft> draft = windowsStore.load(fuzzVMID, bundle)) {
        requireWellFormedXML(WindowsUnattend::autounattendXML(draft->request, draft->password));
        for (bool keeps : {false, true}) {
            for (const QChar c : WindowsUnattend::firstLogonScript(keeps)) {
                if (c.unicode() > 0x7E)
                    std::abort();
            }
        }
    }
    QFile::remove(bundle.filePath(VMBundle::cloudInitFileName));
    QFile::remove(bundle.filePath(VMBundle::windowsSetupFileName));
    return 0;
}
