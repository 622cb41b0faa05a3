#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

namespace kestrova {

// The one table that turns the symbol names the views use ("gear",
// "chevron.left", ...) into icons: the freedesktop theme's icon when the
// current theme has one, otherwise a bundled drawing, so the window looks
// complete also where no icon theme is installed.
class SymbolIcon {
public:
    // Null icon for an unknown symbol name.
    static QIcon icon(const QString &symbol);
    // Theme names tried in order; empty for an unknown symbol.
    static QStringList themeNames(const QString &symbol);
    // Resource path of the bundled drawing; empty for an unknown symbol.
    static QString bundledPath(const QString &symbol);
    static QStringList knownSymbols();
};

} // namespace kestrova
