// Folder archives: packing, reading back with libzip, unpacking, and hostile archives.
#include <gtest/gtest.h>
#include <zip.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "common/CodePage.h"
#include "common/ZipUtils.h"

namespace {

// Creates missing parent folders first; the ASSERT only returns from this helper, so a failed open
// is reported but the test goes on.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// Same seed, same bytes, so expected contents can be rebuilt exactly.
QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray b(n, Qt::Uninitialized);
    for (char& c : b) c = char(gen.bounded(256));
    return b;
}

// Relative path ("/" separated) -> content of every file below root.
QMap<QString, QByteArray> readTree(const QString& root) {
    // Only files are listed, so empty folders drop out of comparisons; Hidden brings in names
    // starting with a dot, and keys are relative to root with "/" between parts.
    QMap<QString, QByteArray> tree;
    QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) tree.insert(base.relativeFilePath(path), f.readAll());
    }
    return tree;
}

struct ZipEntry {
    QByteArray rawName;
    QByteArray data;
    int method = -1;
};

// Every entry as libzip sees it: the stored name bytes, the content, the compression method.
std::vector<ZipEntry> readZip(const QString& path) {
    // An archive that cannot be opened gives an empty list. ZIP_FL_ENC_RAW returns name bytes as
    // stored, with no guess at their encoding, and content is read in 4096-byte pieces until
    // zip_fread returns 0 or an error.
    std::vector<ZipEntry> out;
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        ZipEntry e;
        e.rawName = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        zip_stat_t st;
        zip_stat_index(z, zip_uint64_t(i), 0, &st);
        e.method = st.comp_method;
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        char buf[4096];
        zip_int64_t n;
        while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, qsizetype(n));
        if (f) zip_fclose(f);
        out.push_back(e);
    }
    zip_close(z);
    return out;
}

struct RawEntry {
    std::string name;
    std::string data;
    // When set, data is the link target rather than file content.
    bool symlink = false;
};

// An archive written byte for byte as given, the way a hostile peer could send it.
void makeZip(const QString& path, const std::vector<RawEntry>& entries) {
    // zip_source_buffer with freep 0 neither copies nor owns the bytes and libzip reads them only
    // at zip_close, so entries must outlive this call, as the caller's vector does. Names go in
    // exactly as given, including ".." parts, backslashes and drive letters.
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const RawEntry& e : entries) {
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0) << e.name;
        // The upper 16 bits of the external attributes hold a Unix file mode; type 0120000 marks a
        // symbolic link, here with permissions 0777.
        if (e.symlink)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                             (0120777u) << 16);
    }
    // zip_close is where the archive is actually written, so its result is checked.
    ASSERT_EQ(zip_close(z), 0);
}

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    QString path(const QString& rel) const { return tmp.filePath(rel); }
    QTemporaryDir tmp;
};

}  // namespace

// With both flags true, entries must come out deflated with UTF-8 names, and unpacking must
// rebuild the same tree, including an empty file, 70000 random bytes and a hidden file four
// folders deep.
TEST_F(ZipTest, FolderRoundTripWithUtf8Names) {
    const QString src = path(QStringLiteral("src"));
    QMap<QString, QByteArray> tree{
        {QStringLiteral("readme.txt"), QByteArray("hello\r\n")},
        {QStringLiteral("empty.dat"), QByteArray()},
        {QStringLiteral("Äpfel/naïve ünïcödé.txt"), QByteArray(5000, 'x')},
        {QStringLiteral("日本/データ/記録.bin"), randomBytes(70000, 7)},
        {QStringLiteral("deep/a/b/c/.hidden"), randomBytes(10, 8)},
    };
    for (auto it = tree.begin(); it != tree.end(); ++it)
        writeFile(src + "/" + it.key(), it.value());
    QDir().mkpath(src + QStringLiteral("/empty folder"));  // not stored

    const QString zip = path(QStringLiteral("out.zip"));
    // An older file at the archive path must be replaced, not added to.
    writeFile(zip, "an older archive in the way");
    QString error;
    ASSERT_TRUE(zipFolder(src, zip, true, true, &error)) << error.toStdString();

    QMap<QString, QByteArray> stored;
    for (const ZipEntry& e : readZip(zip)) {
        stored.insert(QString::fromUtf8(e.rawName), e.data);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.rawName.constData();
    }
    EXPECT_EQ(stored, tree);

    const QString out = path(QStringLiteral("unpacked"));
    ASSERT_TRUE(unzipFile(out, zip, true, &error)) << error.toStdString();
    EXPECT_EQ(readTree(out), tree);
}

// With both flags false, entries are stored uncompressed and names use the system's 8-bit code
// page.
TEST_F(ZipTest, StoredEntriesAndCodePageNames) {
    const QString src = path(QStringLiteral("src"));
    QMap<QString, QByteArray> tree{
        {QStringLiteral("café/résumé.txt"), QByteArray("cv")},
        {QStringLiteral("plain.txt"), randomBytes(3000, 3)},
    };
    for (auto it = tree.begin(); it != tree.end(); ++it)
        writeFile(src + "/" + it.key(), it.value());
    const QString zip = path(QStringLiteral("cp.zip"));
    ASSERT_TRUE(zipFolder(src, zip, false, false));

    QMap<QString, QByteArray> stored;
    for (const ZipEntry& e : readZip(zip)) {
        EXPECT_EQ(e.method, ZIP_CM_STORE);
        // The bytes on disk are the 8-bit code page's, not UTF-8.
        stored.insert(
            QString::fromStdString(decodeCodePage(e.rawName.toStdString(), systemCodePage())),
            e.data);
        // 0xC3 begins the UTF-8 form of é, so its absence shows the names were not written as
        // UTF-8.
        EXPECT_FALSE(e.rawName.contains("\xC3")) << e.rawName.constData();
    }
    EXPECT_EQ(stored, tree);

    const QString out = path(QStringLiteral("unpacked"));
    ASSERT_TRUE(unzipFile(out, zip, false));
    EXPECT_EQ(readTree(out), tree);
}

// A missing source folder, a missing archive and a file that is no archive must each fail; the
// last call must also leave error text.
TEST_F(ZipTest, FailuresGiveFalse) {
    QString error;
    EXPECT_FALSE(zipFolder(path(QStringLiteral("no such folder")), path(QStringLiteral("a.zip")),
                           true, true, &error));
    EXPECT_FALSE(
        unzipFile(path(QStringLiteral("t")), path(QStringLiteral("missing.zip")), true, &error));
    writeFile(path(QStringLiteral("junk.zip")), "this is no zip archive at all");
    EXPECT_FALSE(
        unzipFile(path(QStringLiteral("t")), path(QStringLiteral("junk.zip")), true, &error));
    EXPECT_FALSE(error.isEmpty());
}

struct EscapeCase {
    const char* name;
    std::vector<RawEntry> entries;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class ZipEscape : public ZipTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ZipEscape, RefusedAndNothingWritten) {
    // The target sits two folders deep so entries climbing one or two levels land inside the
    // temporary folder, where the test can look for them.
    const QString target = path(QStringLiteral("a/b/target"));
    QDir().mkpath(target);
    const QString zip = path(QStringLiteral("evil.zip"));
    std::vector<RawEntry> entries = GetParam().entries;
    for (RawEntry& e : entries) {
        // Absolute entries point into this test's own folder.
        if (e.name.rfind("ABS", 0) == 0) e.name = path(QStringLiteral("abs.txt")).toStdString();
    }
    makeZip(zip, entries);

    QString error;
    EXPECT_FALSE(unzipFile(target, zip, true, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("outside the target folder"))) << error.toStdString();
    // Not even the harmless entries: the archive is refused as a whole.
    EXPECT_TRUE(readTree(target).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a/b/evil.txt"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a/evil.txt"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("abs.txt"))));
}

// "sub/../../evil.txt" resolves through target/.. to a/b/evil.txt, and "x/../../../evil.txt" to
// a/evil.txt; the link cases carry targets leading out of the folder. The last argument names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Entries, ZipEscape,
    ::testing::Values(EscapeCase{"parent", {{"ok.txt", "fine"}, {"../evil.txt", "x"}}},
                      EscapeCase{"nested_parent", {{"sub/../../evil.txt", "x"}}},
                      EscapeCase{"two_up", {{"x/../../../evil.txt", "x"}}},
                      EscapeCase{"backslash_parent", {{"..\\evil.txt", "x"}}},
                      EscapeCase{"absolute", {{"ok.txt", "fine"}, {"ABS", "x"}}},
                      EscapeCase{"drive", {{"C:/evil.txt", "x"}}},
                      EscapeCase{"link_out", {{"ok.txt", "fine"}, {"link", "../../..", true}}},
                      EscapeCase{"link_absolute", {{"link", "/etc", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipTest, LinkInsideTheArchiveStaysALink) {
    // A link whose target, "real.txt", stays in its own folder must be created as a link and read
    // through to the real file.
    const QString zip = path(QStringLiteral("links.zip"));
    makeZip(zip, {{"docs/real.txt", "content"}, {"docs/alias", "real.txt", true}});
    const QString target = path(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(unzipFile(target, zip, true, &error)) << error.toStdString();
    QFileInfo alias(target + QStringLiteral("/docs/alias"));
    EXPECT_TRUE(alias.isSymLink());
    QFile f(alias.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("content"));
}

TEST_F(ZipTest, ExistingLinkInTargetIsNotFollowedOut) {
    const QString outside = path(QStringLiteral("outside"));
    const QString target = path(QStringLiteral("t"));
    QDir().mkpath(outside);
    QDir().mkpath(target);
    // Links placed before unpacking: door is a folder link leading out, file.txt a link to a file
    // that does not exist yet.
    ASSERT_TRUE(QFile::link(outside, target + QStringLiteral("/door")));
    ASSERT_TRUE(
        QFile::link(outside + QStringLiteral("/victim.txt"), target + QStringLiteral("/file.txt")));

    // Through a linked folder: refused.
    const QString zip1 = path(QStringLiteral("through.zip"));
    makeZip(zip1, {{"door/evil.txt", "x"}});
    QString error;
    // Writing door/evil.txt would follow the folder link outside, so the whole archive is refused.
    EXPECT_FALSE(unzipFile(target, zip1, true, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("outside the target folder")));
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/evil.txt")));

    // Onto a linked file: the link is replaced, its target untouched.
    const QString zip2 = path(QStringLiteral("onto.zip"));
    makeZip(zip2, {{"file.txt", "new"}});
    // The file link is replaced by a regular 3-byte file; victim.txt is never created, so the
    // write did not go through the link.
    EXPECT_TRUE(unzipFile(target, zip2, true, &error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/victim.txt")));
    QFileInfo written(target + QStringLiteral("/file.txt"));
    EXPECT_FALSE(written.isSymLink());
    EXPECT_EQ(written.size(), 3);
}
