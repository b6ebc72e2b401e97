/*
 * Lays the command and option tables out as two texts, the --help page and a bash completion
 * script, so that a changed table row shows up in both. For the help, each row goes in table order
 * through one formatter that wraps words under a fixed column. For the completion, the names are
 * first sorted into lists by operand kind and option properties, then put into a script template
 * in one substitution. Both texts take the setting keys from VekSettings. No state is kept between
 * calls.
 */
#include "cli/CommandHelp.h"

#include "cli/CommandTable.h"
#include "core/VekSettings.h"

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace {
// Descriptions start after 2 + 24 = 26 characters, which leaves 88 - 26 = 62 for the words of each
// line.
constexpr qsizetype kTermWidth = 24;
constexpr qsizetype kLineWidth = 88;

/// One entry of a list in the help: the term, and its description wrapped under the column
/// of descriptions (on the next line when the term is too wide for it).
QString entry(const QString& term, const QString& description) {
    const QString indent(2 + kTermWidth, u' ');
    QString text = u"  "_s + term;
    QString line;
    // A term of 22 characters still leaves two spaces before the description (26 - 2 - 22). At 23
    // only one would remain, so the description starts on the next line instead.
    if (term.size() >= kTermWidth - 1) {
        text += u'\n';
        line = indent;
    } else {
        line = text.leftJustified(indent.size());
        // The term has moved into the line being filled; left here as well, it would be printed
        // twice.
        text.clear();
    }
    bool first = true;
    for (const QString& word : description.split(u' ')) {
        // The 1 is the space before the word, and a line may be exactly 88 long: at 80 characters
        // a word of 7 still fits and one of 8 wraps. The first word never wraps, which would leave
        // a line without a description. A word longer than the line is not cut.
        if (!first && line.size() + 1 + word.size() > kLineWidth) {
            text += line + u'\n';
            line = indent + word;
        } else {
            line += (first ? u""_s : u" "_s) + word;
        }
        first = false;
    }
    return text + line + u'\n';
}

/// The bash completion, with the tables' words to fill in: %1 the commands that take a branch,
/// %2 the options with a value, %3 those whose value is a file, %4 the others, %5 the options of
/// every command, %6 the cases of each command's own options, %7 the commands, %8 and %9 the
/// commands that take a branch and a setting key, %10 the setting keys.
const QString kBashCompletion =
    uR"(# bash completion for tessik-vek: its commands and options, the host's branches for
# %1 (from `tessik-vek branches`), and the keys of the settings.
_tessik_vek() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local i command= operand=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        %2) ((i++)) ;;
        -*) ;;
        *) if [[ -z $command ]]; then command=${COMP_WORDS[i]}; else operand=$((operand + 1)); fi ;;
        esac
    done
    COMPREPLY=()
    case $prev in
    %3) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    %4) return ;;
    esac
    if [[ $cur == -* ]]; then
        local options='%5'
        case $command in
%6        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W '%7' -- "$cur"))
    elif ((operand == 0)); then
        case $command in
        %8)
            # The host's answer is data: only names a branch can have are offered, and none
            # of them goes through an expansion.
            local branch
            while IFS= read -r branch; do
                if [[ $branch =~ ^[A-Za-z0-9._/-]+$ && $branch == "$cur"* ]]; then
                    COMPREPLY+=("$branch")
                fi
            done < <(timeout 10 tessik-vek branches 2>/dev/null)
            ;;
        %9) COMPREPLY=($(compgen -W '%10' -- "$cur")) ;;
        esac
    fi
}
complete -F _tessik_vek tessik-vek
)"_s;

// Gives "--ssh PATH" for an option with a value and "--json" for one without; a short name would
// come first, followed by a comma.
QString optionTerm(const OptionSpec& option) {
    QString term = option.shortName.isEmpty() ? QString(option.name)
                                              : option.shortName + u", "_s + option.name;
    return option.value.isEmpty() ? term : term + u' ' + option.value;
}

// Spaces separate the keys because compgen -W splits its word list on them, so a key must not
// contain one. The help swaps them for commas and depends on the same rule.
QString settingKeys() {
    QStringList keys;
    for (const QLatin1StringView key : VekSettings::userKeys())
        keys << key;
    return keys.join(u' ');
}
} // namespace

namespace CommandHelp {
QString helpText() {
    QString text = u"Usage: tessik-vek [OPTIONS] COMMAND [ARGUMENTS]\n"
                   "\n"
                   "Shares the team's build host: builds previews of a branch and opens them.\n"
                   "\n"
                   "Commands:\n"_s;
    for (const CommandSpec& command : commandTable()) {
        QString description = command.help;
        if (command.operands == OperandKind::SettingKey)
            description += u"; KEY is one of: "_s + settingKeys().replace(u' ', u", "_s);
        text += entry(command.usage, description);
    }
    text += u"\nOptions:\n"_s;
    for (const OptionSpec& option : optionTable()) {
        // The row of --keep becomes "with build and link: Ctrl+C leaves the preview live"; an
        // option with bit 0 goes with every command and gets no prefix.
        const QString with = option.commandOption
                                 ? u"with %1: "_s.arg(commandsTaking(option.commandOption))
                                 : QString();
        text += entry(optionTerm(option), with + option.help);
    }
    // These two are not rows of the option table, so they are added by hand here and in the
    // completion's common options.
    text += entry(u"-h, --help"_s, u"show this help"_s);
    text += entry(u"-v, --version"_s, u"show the version"_s);
    return text +
           u"\nExit status: 0 on success, 1 when the command failed, 2 for a usage error.\n"_s;
}

QString bashCompletion() {
    QStringList commands, branchCommands, keyCommands,
        common{u"-h"_s, u"--help"_s, u"-v"_s, u"--version"_s};
    QStringList fileOptions, otherValued, perCommand;
    for (const CommandSpec& command : commandTable()) {
        commands << command.name;
        if (command.operands == OperandKind::Branch)
            branchCommands << command.name;
        if (command.operands == OperandKind::SettingKey)
            keyCommands << command.name;
        QStringList own;
        // A command takes an option when its mask holds the option's bit. For link the mask is 2 |
        // 4 = 6, which gives "--yes --keep", in the order of the option table.
        for (const OptionSpec& option : optionTable())
            if (option.commandOption & command.options)
                own << option.name;
        // A command without options of its own gets no case, and the script then offers it the
        // common options alone.
        if (!own.isEmpty())
            perCommand << u"        %1) options+=' %2' ;;\n"_s.arg(command.name, own.join(u' '));
    }
    for (const OptionSpec& option : optionTable()) {
        if (!option.commandOption)
            common << option.name;
        if (!option.value.isEmpty())
            (option.fileValue ? fileOptions : otherValued) << option.name;
    }
    // Both kinds are needed here: the script skips the word after each of these options, and would
    // otherwise take an option's value for the command or an operand.
    const QString valued = (fileOptions + otherValued).join(u" | "_s);
    // One call fills all ten markers in a single pass, so a percent sign in an inserted text is
    // not read as a marker. The arguments must stay in marker order. The lists joined with " | "
    // become case patterns and must not be empty, which bash rejects as a syntax error.
    return kBashCompletion.arg(branchCommands.join(u" and "_s), valued, fileOptions.join(u" | "_s),
                               otherValued.join(u" | "_s), common.join(u' '),
                               perCommand.join(QString()), commands.join(u' '),
                               branchCommands.join(u" | "_s), keyCommands.join(u" | "_s),
                               settingKeys());
}
} // namespace CommandHelp
