#include "ConstructionError.h"

namespace kestrova {

QString caseName(ConstructionError error) {
    switch (error) {
    case ConstructionError::imageCreationFromURLFailed:
        return QStringLiteral("imageCreationFromURLFailed");
    case ConstructionError::invalidURL:
        return QStringLiteral("invalidURL");
    case ConstructionError::folderCreationFailed:
        return QStringLiteral("folderCreationFailed");
    case ConstructionError::bookmarkedFolderAccessFailed:
        return QStringLiteral("bookmarkedFolderAccessFailed");
    case ConstructionError::cantAccessSecurityScopedResource:
        return QStringLiteral("cantAccessSecurityScopedResource");
    case ConstructionError::noOutputImage:
        return QStringLiteral("noOutputImage");
    case ConstructionError::noScreenshotUrlsFoundToExport:
        return QStringLiteral("noScreenshotUrlsFoundToExport");
    case ConstructionError::extraFrameInFilmstrip:
        return QStringLiteral("extraFrameInFilmstrip");
    }
    return QStringLiteral("unknown");
}

} // namespace kestrova
