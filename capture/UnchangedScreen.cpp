#include "UnchangedScreen.h"

#include "capture/AtomicFileWriter.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace kestrova {

namespace {

UnchangedScreen::Linker &linkerOverride() {
    static UnchangedScreen::Linker linker;
    return linker;
}

int linkFile(const QByteArray &from, const QByteArray &to) {
    if (linkerOverride())
        return linkerOverride()(from, to);
    return ::link(from.constData(), to.constData()) == 0 ? 0 : errno;
}

} // namespace

void UnchangedScreen::setLinkerForTesting(Linker linker) {
    linkerOverride() = std::move(linker);
}

void UnchangedScreen::remember(const FrameDigest &digest, const QString &path) {
    std::lock_guard lock(m_mutex);
    m_digest = digest;
    m_path = path;
}

UnchangedScreen::Reuse UnchangedScreen::reuse(const FrameDigest &digest, const QString &path) {
    std::lock_guard lock(m_mutex);
    if (!m_digest || *m_digest != digest ||
        QFileInfo(m_path).absolutePath() != QFileInfo(path).absolutePath())
        return Reuse::none;
    const QByteArray from = QFile::encodeName(m_path);
    const int error = linkFile(from, QFile::encodeName(path));
    if (error == 0) {
        // The newest name carries on, should the user delete the older one.
        m_path = path;
        return Reuse::linked;
    }
    if (error == ENOENT) {
        // The earlier capture was deleted: encode afresh.
        m_digest.reset();
        return Reuse::none;
    }
    // No links here (EPERM on FAT, EOPNOTSUPP, EMLINK, EXDEV), or the name is
    // taken (EEXIST, replaced as any capture of that second would be): the
    // earlier file's bytes, still without encoding.
    QFile earlier(m_path);
    if (!earlier.open(QIODevice::ReadOnly))
        return Reuse::none;
    const QByteArray bytes = earlier.readAll();
    if (bytes.isEmpty() ||
        AtomicFileWriter::write(path, bytes.constData(), std::size_t(bytes.size())))
        return Reuse::none;
    m_path = path;
    return Reuse::copied;
}

} // namespace kestrova
