#include "SymbolIcon.h"

#include <map>

// Resources of a static library must be registered by name before first use.
static void registerBundledIcons() {
    Q_INIT_RESOURCE(kestrova_icons);
}

namespace kestrova {

namespace {

struct Entry {
    QStringList themeNames;
    QString bundledFile;
};

const std::map<QString, Entry> &table() {
    // Adwaita ships most actions only as "-symbolic", older themes only
    // without the suffix, so both spellings are listed.
    static const std::map<QString, Entry> entries{
        {QStringLiteral("questionmark.square"),
         {{"help-about", "help-about-symbolic", "help-contents"}, "questionmark-square.svg"}},
        {QStringLiteral("square.grid.2x2"),
         {{"view-grid", "view-grid-symbolic", "view-app-grid-symbolic"}, "square-grid-2x2.svg"}},
        {QStringLiteral("slider.horizontal.below.rectangle"),
         {{"view-paged", "view-paged-symbolic", "image-x-generic"},
          "slider-horizontal-below-rectangle.svg"}},
        {QStringLiteral("gear"),
         {{"preferences-system", "preferences-system-symbolic", "emblem-system-symbolic"},
          "gear.svg"}},
        {QStringLiteral("pause.fill"),
         {{"media-playback-pause", "media-playback-pause-symbolic"}, "pause-fill.svg"}},
        {QStringLiteral("play.fill"),
         {{"media-playback-start", "media-playback-start-symbolic"}, "play-fill.svg"}},
        {QStringLiteral("chevron.left"),
         {{"go-previous", "go-previous-symbolic"}, "chevron-left.svg"}},
        {QStringLiteral("chevron.right"), {{"go-next", "go-next-symbolic"}, "chevron-right.svg"}},
        {QStringLiteral("star"), {{"starred", "starred-symbolic", "emblem-favorite"}, "star.svg"}},
        {QStringLiteral("square.and.arrow.up"),
         {{"document-export", "document-send", "document-send-symbolic"},
          "square-and-arrow-up.svg"}},
        {QStringLiteral("envelope"),
         {{"mail-message-new", "mail-message-new-symbolic", "mail-send-symbolic"}, "envelope.svg"}},
    };
    return entries;
}

} // namespace

QIcon SymbolIcon::icon(const QString &symbol) {
    static const bool registered = (registerBundledIcons(), true);
    Q_UNUSED(registered);
    auto it = table().find(symbol);
    if (it == table().end())
        return {};
    for (const QString &name : it->second.themeNames) {
        if (QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    }
    return QIcon(bundledPath(symbol));
}

QStringList SymbolIcon::themeNames(const QString &symbol) {
    auto it = table().find(symbol);
    return it == table().end() ? QStringList{} : it->second.themeNames;
}

QString SymbolIcon::bundledPath(const QString &symbol) {
    auto it = table().find(symbol);
    return it == table().end() ? QString{}
                               : QStringLiteral(":/kestrova/icons/") + it->second.bundledFile;
}

QStringList SymbolIcon::knownSymbols() {
    QStringList symbols;
    for (const auto &[symbol, entry] : table())
        symbols.append(symbol);
    return symbols;
}

} // namespace kestrova
