/*
 * Tests how FilePanelFolders picks the folder an open panel starts in for each Kind, and how it
 * records the user's choices. The answer is the kind's stored last folder, then a preferred folder
 * or its nearest existing parent, then the kind's default folder under the home, then the home
 * itself; a candidate counts only if it exists on disk. remember keeps each choice's containing
 * folder in one map under DefaultsKey in the user defaults. init points HOME and XDG_CONFIG_HOME
 * into a fresh temporary folder and cleanup restores them, so each test builds only the folders it
 * needs under that home.
 */
#include "core/settings/UserDefaults.h"
#include "support/TestSupport.h"
#include "viewmodels/FilePanelFolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

// QTest data columns and QFETCH need Kind registered as a metatype, or the data rows below would
// not compile.
Q_DECLARE_METATYPE(halvane::FilePanelFolders::Kind)

class TestFilePanelFolders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls init before each test function and again for every data row, so no row sees
    // folders or defaults left by another.
    void init()
    {
        // Both variables are saved before they are overwritten, so cleanup can put back whatever
        // the test process was started with.
        m_savedHome = qgetenv("HOME");
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        // A new temporary folder per test; the home below is only a path inside it until a test
        // creates folders there.
        m_root = std::make_unique<QTemporaryDir>();
        // Default folders such as Documents are resolved from HOME, so they land inside the
        // sandbox; encodeName converts the path to the local file-name encoding.
        qputenv("HOME", QFile::encodeName(home()));
        // The config location is moved under the same home, so nothing read from there comes from
        // the real account.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + QStringLiteral("/.config")));
    }

    void cleanup()
    {
        // The environment is restored before the folder is dropped, so no later test sees a HOME
        // that points at a deleted path.
        qputenv("HOME", m_savedHome);
        qputenv("XDG_CONFIG_HOME", m_savedConfig);
        // Destroying the QTemporaryDir removes it with everything the test created under it.
        m_root.reset();
    }

    // Paths are under the home folder; "~" is the home folder itself.
    void startFolder_data()
    {
        using Kind = FilePanelFolders::Kind;
        // Each column holds paths relative to the sandbox home; at() turns them into absolute
        // paths, with "~" meaning the home itself.
        QTest::addColumn<QStringList>("folders"); // made before asking
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("stored");      // the kind's last folder; empty: none
        QTest::addColumn<QString>("preferred");   // empty: none
        QTest::addColumn<QString>("expected");
        // Each kind's default folder exists in these rows, so they check the per-kind default
        // rather than the fallback.
        const QStringList usual{"Documents", "Downloads", "Pictures"};
        QTest::newRow("backups: Documents") << usual << Kind::backups << "" << "" << "Documents";
        QTest::newRow("diagnostics: Documents") << usual << Kind::diagnostics << "" << "" << "Documents";
        QTest::newRow("disk images: Downloads") << usual << Kind::diskImages << "" << "" << "Downloads";
        QTest::newRow("screenshots: Pictures") << usual << Kind::screenshots << "" << "" << "Pictures";
        // sharedFolders goes to the home even though all three usual folders exist.
        QTest::newRow("shared folders: home") << usual << Kind::sharedFolders << "" << "" << "~";
        QTest::newRow("SSH keys: ~/.ssh") << QStringList{".ssh"} << Kind::sshKeys << "" << "" << ".ssh";
        // The folder is chosen only if it exists: with no ~/.ssh the answer drops to the home.
        QTest::newRow("SSH keys without ~/.ssh: home") << QStringList() << Kind::sshKeys << "" << "" << "~";
        QTest::newRow("no Documents folder: home") << QStringList() << Kind::backups << "" << "" << "~";
        // A stored folder that exists beats the kind's default of Documents.
        QTest::newRow("the last folder used") << usual + QStringList{"Saved/Backups"} << Kind::backups
                                             << "Saved/Backups" << "" << "Saved/Backups";
        // The stored folder was never created, so it is skipped and the default Documents is used
        // instead.
        QTest::newRow("the last folder, gone") << usual << Kind::backups << "Saved/Backups" << "" << "Documents";
        // Both candidates exist here; the stored ISOs wins over the preferred Parallels.
        QTest::newRow("the last folder wins over the preferred one")
            << usual + QStringList{"ISOs", "Parallels"} << Kind::importedVMs << "ISOs" << "Parallels" << "ISOs";
        QTest::newRow("a preferred folder") << usual + QStringList{"Parallels"} << Kind::importedVMs << ""
                                            << "Parallels" << "Parallels";
        // Documents/Halvane before the first VM was made.
        QTest::newRow("a preferred folder not made yet: the one above") << usual << Kind::vmStorage << ""
                                                                        << "Documents/Halvane" << "Documents";
    }

    // Worked case for the last row: Documents/Halvane does not exist, its parent Documents does,
    // so the answer is Documents, not the home.
    void startFolder()
    {
        QFETCH(QStringList, folders);
        QFETCH(FilePanelFolders::Kind, kind);
        QFETCH(QString, stored);
        QFETCH(QString, preferred);
        QFETCH(QString, expected);
        // Folders must exist before the question is asked, because every candidate is checked
        // against the disk.
        for (const QString &folder : folders)
            QVERIFY(QDir().mkpath(at(folder)));
        // The defaults file sits in the temporary root, outside the home, so it never shows up as
        // a folder candidate.
        UserDefaults defaults(m_root->filePath(QStringLiteral("defaults.json")));
        // The stored value uses the same shape remember writes: a map under DefaultsKey, keyed by
        // name(kind), holding an absolute path.
        if (!stored.isEmpty())
            defaults.setValue(FilePanelFolders::DefaultsKey,
                              UserDefaultsValue(UserDefaultsValue::Map{{FilePanelFolders::name(kind), UserDefaultsValue(at(stored))}}));
        const FilePanelFolders panels(defaults);
        // An empty preferred column becomes std::nullopt, so "no preference" is passed rather than
        // an empty path.
        QCOMPARE(panels.startFolder(kind, preferred.isEmpty() ? std::nullopt : std::optional<QString>(at(preferred))),
                 at(expected));
    }

    // A choice is kept per kind, as the folder holding it, in one map of the user defaults.
    void remembersPerKind()
    {
        using Kind = FilePanelFolders::Kind;
        // Only Documents and Downloads among the defaults exist; the other folders are where the
        // remembered items live.
        for (const char *folder : {"Documents", "Downloads", "Backups", "ISOs/arm64", "Shares/code"})
            QVERIFY(QDir().mkpath(at(QLatin1String(folder))));
        UserDefaults defaults(m_root->filePath(QStringLiteral("defaults.json")));
        FilePanelFolders panels(defaults);
        // A file is remembered by its containing folder, so Backups is kept rather than the
        // backup's own path.
        panels.remember(Kind::backups, at(QStringLiteral("Backups/Debian.halvanebackup")));
        panels.remember(Kind::diskImages, at(QStringLiteral("ISOs/arm64/windows.iso")));
        // A chosen folder is also reduced to its parent: Shares/code is kept as Shares, as the
        // check on sharedFolders below expects.
        panels.remember(Kind::sharedFolders, at(QStringLiteral("Shares/code")));
        // Nothing is stored for diagnostics, so it keeps its default of Documents.
        panels.remember(Kind::diagnostics, QStringLiteral("relative/name")); // not a place: ignored
        QCOMPARE(panels.startFolder(Kind::backups), at(QStringLiteral("Backups")));
        QCOMPARE(panels.startFolder(Kind::diskImages), at(QStringLiteral("ISOs/arm64")));
        QCOMPARE(panels.startFolder(Kind::sharedFolders), at(QStringLiteral("Shares")));
        QCOMPARE(panels.startFolder(Kind::diagnostics), at(QStringLiteral("Documents")));
        // value_or turns a missing key into an empty map, so the size check still runs if nothing
        // was stored.
        const UserDefaultsValue::Map kept = defaults.map(FilePanelFolders::DefaultsKey).value_or(UserDefaultsValue::Map());
        // Three entries: backups, diskImages and sharedFolders; the ignored relative path added
        // none.
        QCOMPARE(kept.size(), std::size_t(3));
        // The key is the kind's name text and the value is the absolute folder, not the remembered
        // file.
        QCOMPARE(kept.at(QStringLiteral("backups")).toText(), std::optional<QString>(at(QStringLiteral("Backups"))));
    }

    // A value of another type under the key (by hand, another build) is not a folder.
    void storedValueOfAnotherType()
    {
        QVERIFY(QDir().mkpath(at(QStringLiteral("Documents"))));
        UserDefaults defaults(m_root->filePath(QStringLiteral("defaults.json")));
        // A plain text value under DefaultsKey, where a map is expected.
        defaults.setValue(FilePanelFolders::DefaultsKey, UserDefaultsValue(at(QStringLiteral("Documents"))));
        FilePanelFolders panels(defaults);
        // The text is not read as a map entry, and diskImages' default Downloads was never
        // created, so the answer is the home.
        QCOMPARE(panels.startFolder(FilePanelFolders::Kind::diskImages), at(QStringLiteral("~")));
        panels.remember(FilePanelFolders::Kind::diskImages, at(QStringLiteral("Documents/a.iso")));
        // remember wrote a map over the text, so the diskImages entry is now read back as
        // Documents.
        QCOMPARE(panels.startFolder(FilePanelFolders::Kind::diskImages), at(QStringLiteral("Documents")));
    }

private:
    // The home is a path under the temporary root; nothing here creates it.
    QString home() const { return m_root->filePath(QStringLiteral("home")); }
    QString at(const QString &relative) const
    {
        // "~" maps to the home itself; anything else is joined to it with a single slash.
        return relative == QLatin1String("~") ? home() : home() + u'/' + relative;
    }

    // Held by pointer so init can make a fresh folder per test and cleanup can delete it before
    // the next one.
    std::unique_ptr<QTemporaryDir> m_root;
    QByteArray m_savedHome;
    QByteArray m_savedConfig;
};

HALVANE_TEST_MAIN(TestFilePanelFolders)
#include "tst_filepanelfolders.moc"
