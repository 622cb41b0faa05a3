#pragma once

#include <QString>

namespace kestrova {

// Errors of the capture and export pipelines. Log lines carry the case name.
enum class ConstructionError {
    imageCreationFromURLFailed,
    invalidURL,
    folderCreationFailed,
    bookmarkedFolderAccessFailed,
    cantAccessSecurityScopedResource,
    noOutputImage,
    noScreenshotUrlsFoundToExport,
    extraFrameInFilmstrip,
};

QString caseName(ConstructionError error);

// A failure that travels to the user, e.g. as the object of
// "Something went wrong". `localizedDescription` is the sentence the user sees.
struct Error {
    QString localizedDescription;
    QString description() const { return localizedDescription; }
};

} // namespace kestrova
