#include "Bookmark.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <sys/stat.h>

namespace kestrova {

namespace {
constexpr char magic[] = "KSTVBM01";
constexpr int magicSize = 8;
constexpr quint32 maxPathBytes = 64 * 1024;

struct Identity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const Identity &) const = default;
};

std::optional<Identity> folderIdentity(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return Identity{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)};
}

QUrl folderUrl(const QString &path) {
    return QUrl::fromLocalFile(QDir::cleanPath(path));
}

// A folder renamed inside the same parent keeps its identity; look for it.
std::optional<QString> findRenamedSibling(const QString &path, const Identity &identity) {
    const QDir parent = QFileInfo(path).absoluteDir();
    if (!parent.exists())
        return std::nullopt;
    const QStringList entries = parent.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        const QString candidate = parent.absoluteFilePath(entry);
        if (folderIdentity(candidate) == identity)
            return candidate;
    }
    return std::nullopt;
}
} // namespace

std::variant<QByteArray, Bookmark::Failure> Bookmark::create(const QUrl &folder) {
    if (!folder.isLocalFile())
        return Failure{QStringLiteral("“%1” is not a local folder.").arg(folder.toString())};
    const QString path = QDir::cleanPath(QFileInfo(folder.toLocalFile()).absoluteFilePath());
    const std::optional<Identity> identity = folderIdentity(path);
    if (!identity)
        return Failure{QStringLiteral("The folder “%1” doesn’t exist.").arg(path)};

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData(magic, magicSize);
    const QByteArray encodedPath = QFile::encodeName(path);
    out << identity->device << identity->inode << quint32(encodedPath.size());
    out.writeRawData(encodedPath.constData(), static_cast<int>(encodedPath.size()));
    return bytes;
}

Bookmark::Resolution Bookmark::resolve(const QByteArray &bytes) {
    if (bytes.isEmpty())
        return Failure{QStringLiteral("No folder has been chosen (the bookmark is empty)."),
                       Failure::Kind::empty};

    const Failure damaged{
        QStringLiteral("The bookmark data isn’t in the correct format (%1 bytes).")
            .arg(bytes.size())};
    if (bytes.size() < magicSize + 8 + 8 + 4 || !bytes.startsWith(QByteArray(magic, magicSize)))
        return damaged;

    QDataStream in(bytes);
    in.setByteOrder(QDataStream::LittleEndian);
    in.skipRawData(magicSize);
    Identity identity;
    quint32 pathSize = 0;
    in >> identity.device >> identity.inode >> pathSize;
    const qsizetype remaining = bytes.size() - (magicSize + 8 + 8 + 4);
    if (in.status() != QDataStream::Ok || pathSize == 0 || pathSize > maxPathBytes ||
        qsizetype(pathSize) != remaining)
        return damaged;
    const QByteArray encodedPath = bytes.right(remaining);
    if (encodedPath.contains('\0'))
        return damaged;
    const QString path = QFile::decodeName(encodedPath);
    if (!QDir::isAbsolutePath(path))
        return damaged;
    {
        // Names are UTF-8 here; other bytes cannot be named again once decoded.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(utf8(encodedPath));
        if (utf8.hasError())
            return Failure{QStringLiteral("The folder name “%1” is not valid UTF-8 text, which "
                                          "Kestrova can’t use; rename the folder and choose it "
                                          "again.")
                               .arg(path),
                           Failure::Kind::unusableName, path};
    }

    const std::optional<Identity> current = folderIdentity(path);
    if (current == identity)
        return Resolved{folderUrl(path), false};
    if (std::optional<QString> renamed = findRenamedSibling(path, identity))
        return Resolved{folderUrl(*renamed), true};
    if (current)
        return Failure{QStringLiteral("The folder at “%1” is not the one that was chosen: another "
                                      "folder took its place.")
                           .arg(path),
                       Failure::Kind::replaced, path};
    if (QFileInfo::exists(path))
        return Failure{QStringLiteral("“%1” is no longer a folder.").arg(path),
                       Failure::Kind::notAFolder, path};
    return Failure{QStringLiteral("The folder “%1” doesn’t exist.").arg(path), Failure::Kind::gone,
                   path};
}

} // namespace kestrova
