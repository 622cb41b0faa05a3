#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

namespace kestrova {

// Our stand-in for a security-scoped bookmark: bytes that remember a folder by
// its absolute path and by its identity on disk (device and inode).
//
// Resolving answers one of three things:
//  - the folder, not stale: the path still holds the very same folder;
//  - the folder, stale: the folder was renamed within its parent folder (found
//    again by its identity); a new bookmark should be saved for the folder
//    answered;
//  - an error: empty bytes, bytes that are not a bookmark of ours (wrong
//    magic, truncated, lengths that do not add up, a relative path), a
//    folder that is gone (nothing at the path and nothing with its identity
//    beside it) or is no longer a folder, or another folder at the path
//    (`replaced`): whoever put it there is not trusted with the captures
//    until the user chooses that folder again.
// Any byte string, of any length, is answered without crashing.
class Bookmark {
public:
    struct Resolved {
        QUrl folder;
        bool isStale = false;
    };
    struct Failure {
        // What kind of trouble, so that callers can say what to do about it.
        enum class Kind { empty, damaged, gone, notAFolder, replaced, unusableName };
        QString description;
        Kind kind = Kind::damaged;
        QString path; // the folder the bookmark names, when it could be read
    };
    using Resolution = std::variant<Resolved, Failure>;

    // Fails when `folder` is not a local path to an existing folder.
    static std::variant<QByteArray, Failure> create(const QUrl &folder);
    static Resolution resolve(const QByteArray &bytes);
};

} // namespace kestrova
