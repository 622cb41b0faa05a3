#include "app/commands/CommandLine.h"

namespace kestrova {

namespace {
// The option an argument names: "--fps=2" and "-fps" both name "fps".
QString optionName(const QString &argument) {
    QString name = argument;
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return name.section(QLatin1Char('='), 0, 0);
}
} // namespace

CommandLine::CommandLine(std::vector<Option> options, QString unknownOption)
    : m_options(std::move(options))
    , m_unknownOption(std::move(unknownOption)) {
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option &option : m_options) {
        if (option.missingValue.isEmpty())
            m_parser.addOption(QCommandLineOption(option.name));
        else
            m_parser.addOption(QCommandLineOption(option.name, QString(), option.name));
    }
}

QString CommandLine::value(const QString &name) const {
    const QStringList given = m_parser.values(name);
    return given.isEmpty() ? QString() : given.last();
}

Result<void> CommandLine::parse(const QStringList &arguments) {
    // The parser takes the program's name first.
    if (m_parser.parse(QStringList{QStringLiteral("kestrova")} + arguments))
        return Done{};
    // Qt's own sentences are for its help screens; ours name what to fix.
    const QString error = m_parser.errorText();
    auto named = [&](const QString &name) {
        for (const QString &argument : arguments) {
            if (argument == QLatin1String("--"))
                break;
            if (argument.startsWith(QLatin1Char('-')) && optionName(argument) == name)
                return argument;
        }
        return QStringLiteral("--") + name;
    };
    if (!m_parser.unknownOptionNames().isEmpty())
        return Failure{m_unknownOption.arg(named(m_parser.unknownOptionNames().first()))};
    for (const Option &option : m_options) {
        if (!error.contains(QStringLiteral("'--%1'").arg(option.name)) &&
            !error.contains(QStringLiteral("'-%1'").arg(option.name)))
            continue;
        // A flag given a value is no option of this command either.
        if (option.missingValue.isEmpty())
            return Failure{m_unknownOption.arg(named(option.name))};
        return Failure{option.missingValue};
    }
    return Failure{error};
}

} // namespace kestrova
