#pragma once

#include "capture/CaptureFolderHandle.h"
#include "capture/FrameDigest.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrova {

// Remembers the last capture file a grabber wrote and what it showed, so that
// a capture of exactly the same pixels costs no encode and no disk space: its
// file becomes another name (a hard link) for the earlier file. Each name is a
// file of its own to everything that reads, renames or deletes it; removing
// one leaves the other intact. Where the folder's file system has no hard
// links (FAT, exFAT, some network shares) the earlier file's bytes are copied
// instead, still without encoding. Thread-safe.
class UnchangedScreen {
public:
    // When `digest` is that of the remembered capture and it lies in
    // `folder`, puts the remembered file's content under the first free name
    // of `captureSecond` (a name already taken is never replaced). Answers the
    // path taken, or nothing when the caller must encode (different pixels,
    // nothing remembered, the earlier file gone or unreadable).
    // `serial` names the grab that showed `digest` (Frame::serial).
    std::optional<QString> reuse(const FrameDigest &digest, const CaptureFolderHandle &folder,
                                 qint64 captureSecond, std::uint64_t serial = 0);
    // The same without a new grab: when the remembered capture's grab had a
    // serial and `unchangedSince` says the screen still shows it. The check
    // runs under this object's lock, so the capture it answers for is the
    // one reused.
    std::optional<QString>
    reuseWhenUnchanged(const CaptureFolderHandle &folder, qint64 captureSecond,
                       const std::function<bool(std::uint64_t serial)> &unchangedSince);
    // The capture just written at `path` showed `digest`, grabbed as `serial`.
    void remember(const FrameDigest &digest, const QString &path, std::uint64_t serial = 0);

    // Replaces linkat(2) for tests (names in the capture folder): answers 0
    // or an errno value. Empty restores it.
    using Linker = std::function<int(const QByteArray &from, const QByteArray &to)>;
    static void setLinkerForTesting(Linker linker);

private:
    bool inFolderLocked(const CaptureFolderHandle &folder) const;
    std::optional<QString> placeLocked(const CaptureFolderHandle &folder, qint64 captureSecond);

    std::mutex m_mutex; // guards the fields below
    std::optional<FrameDigest> m_digest;
    QString m_path;
    std::uint64_t m_serial = 0;
};

} // namespace kestrova
