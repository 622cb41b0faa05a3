#pragma once

#include "foundation/Result.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <vector>

namespace kestrova {

// The options of one command, read by QCommandLineParser: "--name value" and
// "--name=value" alike, "--" ending the options, and a single dash taken as
// two ("-fps" is the option "fps", not "-f -p -s"). What is wrong comes back
// in the command's own words, for its usage message and exit status 2.
class CommandLine {
public:
    struct Option {
        QString name;         // without dashes
        QString missingValue; // the words when its value is missing; empty: a flag
    };
    // `unknownOption` words an option the command does not know, with %1
    // standing for the argument as given ("unknown option '%1'").
    CommandLine(std::vector<Option> options, QString unknownOption);

    Result<void> parse(const QStringList &arguments);

    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    // Every value given, in order; the last one counts.
    QStringList values(const QString &name) const { return m_parser.values(name); }
    QString value(const QString &name) const;
    QStringList positional() const { return m_parser.positionalArguments(); }

private:
    QCommandLineParser m_parser;
    std::vector<Option> m_options;
    QString m_unknownOption;
};

} // namespace kestrova
