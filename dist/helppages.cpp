// Turns a program's --help text into its man page and its bash and zsh completion, so that
// all of them follow the one text the program prints.
//
// Usage: helppages man|bash|zsh PROGRAM "SUMMARY" [DATE] < help.txt > output
//
// The help text's shape: a first line "Usage: PROGRAM ...", paragraphs, and sections under a
// heading that ends in a colon; in a section, entries indented by two blanks, a term and its
// description two or more blanks apart (or the description on the following, deeper lines).
#include <algorithm>
#include <cctype>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {
struct Entry {
    std::string term;
    std::string description;
};
/// A paragraph (no term) or an entry, in the order of the help text.
struct Block {
    std::string term;
    std::string text;
};
// `blocks` and `entries` hold the same terms in the same order, so code that adds an entry must
// add to both. Paragraphs come before the entries, because parse opens a new section for a
// paragraph that follows an entry.
struct Section {
    std::string heading; // empty for the text before the first heading and for notes
    std::vector<Block> blocks;
    std::vector<Entry> entries; // the blocks with a term, for completion
};
// The first section exists even for empty input and has no heading; man relies on that when it
// prints section 0 as the description. An empty synopsis means that no usage line was found.
struct Help {
    std::string synopsis;
    std::vector<Section> sections;
};

// Strips blanks but not tabs. The early return matters: for a text of blanks `first` is npos, and
// substr would throw.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void addText(std::string& to, const std::string& text) {
    to += (to.empty() ? "" : " ") + trimmed(text);
}

// Reads line by line with two pieces of state: the last section, which takes new content, and
// whether a paragraph is open to further lines. The order of the tests matters, since an entry's
// deeper lines have to be tried before paragraph text.
Help parse(std::istream& in) {
    Help help;
    help.sections.emplace_back();
    std::string line;
    bool paragraphOpen = false;
    while (std::getline(in, line)) {
        if (help.synopsis.empty() && line.rfind("Usage: ", 0) == 0) {
            help.synopsis = line.substr(7);
            continue;
        }
        // Taken anew for each line, because adding a section can move the vector's elements and
        // leave an older pointer dangling.
        Section* section = &help.sections.back();
        // An empty line ends a paragraph but not an entry: a line indented by three or more blanks
        // still extends the last entry after it.
        if (trimmed(line).empty()) {
            paragraphOpen = false;
        } else if (line[0] != ' ' && line.back() == ':') {
            help.sections.push_back({line.substr(0, line.size() - 1), {}, {}});
            paragraphOpen = false;
        } else if (line.rfind("  ", 0) == 0 && line[2] != ' ') {
            // The search starts behind the indent. In "  --port PORT  Listen here" the gap is
            // found after PORT, giving the term "--port PORT" and the description "Listen here";
            // without a gap the whole line is the term, and deeper lines below may supply the
            // description.
            const auto gap = line.find("  ", 2);
            const Entry entry = gap == std::string::npos ? Entry{trimmed(line), {}}
                                                         : Entry{trimmed(line.substr(0, gap)),
                                                                 trimmed(line.substr(gap))};
            section->entries.push_back(entry);
            section->blocks.push_back({entry.term, entry.description});
        } else if (line.rfind("   ", 0) == 0 && !section->blocks.empty() &&
                   !section->blocks.back().term.empty()) {
            addText(section->entries.back().description, line);
            addText(section->blocks.back().text, line);
        } else if (paragraphOpen) {
            addText(section->blocks.back().text, line);
        } else {
            // Text after a section's entries is a note of its own.
            if (!section->entries.empty()) {
                help.sections.push_back({});
                section = &help.sections.back();
            }
            section->blocks.push_back({{}, trimmed(line)});
            paragraphOpen = true;
        }
    }
    return help;
}

/// Text for roff: backslashes escaped, no line starting with a control character.
std::string roff(const std::string& text, bool literalDashes = false) {
    // In roff a plain `-` may come out as a typographic hyphen, so names and options, which
    // readers copy into a shell, ask for `\-` through literalDashes.
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-' && literalDashes)
            out += "\\-";
        else
            out += c;
    }
    // `\&` prints nothing but takes the first column, so a text starting with ".ssh" is not read
    // as a request. The help text's blocks hold no line breaks, so checking the start is enough
    // for them.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void man(const Help& help, const std::string& program, const std::string& summary,
         const std::string& date) {
    // The synopsis begins with the program's name, which is printed in bold on a line of its own,
    // so its first word is dropped: "tool [OPTIONS] FILE" leaves "[OPTIONS] FILE".
    std::cout << ".TH " << upper(program) << " 1 \"" << roff(date) << "\" \"" << program
              << "\" \"User Commands\"\n"
              << ".SH NAME\n"
              << roff(program, true) << " \\- " << roff(summary) << "\n"
              << ".SH SYNOPSIS\n.B " << roff(program, true) << "\n"
              << roff(trimmed(help.synopsis.substr(help.synopsis.find(' ') + 1)), true) << "\n";
    for (std::size_t i = 0; i < help.sections.size(); ++i) {
        const Section& section = help.sections[i];
        // A heading of one word, such as "Options", becomes a main section in capitals; one with a
        // blank, such as "Commands for jobs", becomes a subsection. An empty heading also counts
        // as single, so it has to be tested first.
        const bool single = section.heading.find(' ') == std::string::npos;
        if (i == 0)
            std::cout << ".SH DESCRIPTION\n";
        else if (section.heading.empty())
            std::cout << ".SH NOTES\n";
        else if (single)
            std::cout << ".SH " << upper(section.heading) << "\n";
        else
            std::cout << ".SS \"" << roff(section.heading) << "\"\n";
        for (const Block& block : section.blocks) {
            if (block.term.empty())
                std::cout << ".PP\n" << roff(block.text) << "\n";
            else
                std::cout << ".TP\n.B " << roff(block.term, true) << "\n"
                          << roff(block.text) << "\n";
        }
    }
    std::cout << ".SH SEE ALSO\n";
    // The page's own program is left out. A new program has to be added here by hand to be named
    // on the other pages.
    const std::vector<std::string> all{"tessik-vek", "tessik-vek-host", "tessik-vek-relay"};
    std::string others;
    for (const std::string& other : all)
        if (other != program)
            others += (others.empty() ? "" : ",\n") + (".BR " + roff(other, true) + " (1)");
    std::cout << others << "\n";
}

/// The words a completion offers: commands (the first word of each entry under a heading that
/// names commands), options anywhere, and those options that take a value.
struct Words {
    std::vector<Entry> commands;
    std::vector<Entry> options;
    std::vector<std::string> valued;
};

Words words(const Help& help) {
    Words words;
    // The second group is the option and the third its value, if a word in capitals follows. In
    // "init [--demo DIR]" the bracket lets the match start, the name is `--demo`, and ` DIR` marks
    // it as taking a value.
    const std::regex option("(^|[ \\[,])(--?[A-Za-z][-A-Za-z]*)( [A-Z][A-Z_@]*)?");
    for (const Section& section : help.sections) {
        const bool commands = section.heading.rfind("Commands", 0) == 0;
        for (const Entry& entry : section.entries) {
            const std::string command = entry.term.substr(0, entry.term.find(' '));
            // A command with two forms (init, init --demo DIR) is offered once.
            if (commands && std::none_of(words.commands.begin(), words.commands.end(),
                                         [&](const Entry& seen) { return seen.term == command; }))
                words.commands.push_back({command, entry.description});
            for (std::sregex_iterator it(entry.term.begin(), entry.term.end(), option), end;
                 it != end; ++it) {
                const std::string name = (*it)[2];
                // An entry under a commands heading that itself starts with an option, such as
                // `--version`, is offered as a command already.
                if (commands && entry.term.rfind(name, 0) == 0)
                    continue;
                bool known = false;
                for (Entry& seen : words.options) {
                    if (seen.term != name)
                        continue;
                    known = true;
                    // An option first met in a command's term has no description, as that text
                    // describes the command. A later entry outside the commands supplies it.
                    if (seen.description.empty() && !commands)
                        seen.description = entry.description;
                }
                if (known)
                    continue;
                words.options.push_back({name, commands ? "" : entry.description});
                if ((*it)[3].matched)
                    words.valued.push_back(name);
            }
        }
    }
    return words;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

void bash(const Help& help, const std::string& program) {
    const Words w = words(help);
    std::vector<std::string> commands, options;
    for (const Entry& e : w.commands)
        commands.push_back(e.term);
    for (const Entry& e : w.options)
        options.push_back(e.term);
    std::string function = "_" + program;
    for (char& c : function)
        c = c == '-' ? '_' : c;
    // The script takes as the command the first word that is not an option, jumping over option
    // values: in `tool --port 80 run`, 80 is skipped and `run` is the command. `valued` is wrapped
    // in blanks so that a name matches only as a whole word. The previous word is tested first, so
    // a value gets file names even when it starts with a dash.
    std::cout << "# bash completion for " << program << "\n"
              << function << "() {\n"
              << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
              << "    local commands='" << joined(commands) << "'\n"
              << "    local options='" << joined(options) << "'\n"
              << "    local valued=' " << joined(w.valued) << " '\n"
              << "    local i command=\n"
              << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
              << "        case ${COMP_WORDS[i]} in\n"
              << "        -*) [[ $valued == *\" ${COMP_WORDS[i]} \"* ]] && ((i++)) ;;\n"
              << "        *) command=${COMP_WORDS[i]}; break ;;\n"
              << "        esac\n"
              << "    done\n"
              << "    if [[ $valued == *\" $prev \"* ]]; then\n"
              << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
              << "    elif [[ $cur == -* ]]; then\n"
              << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
              << "    elif [[ -z $command ]]; then\n"
              << "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
              << "    else\n"
              << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
              << "    fi\n"
              << "}\n"
              << "complete -F " << function << " " << program << "\n";
}

/// A description inside a double-quoted zsh completion argument: quotes, `$`, backquotes, brackets and colons
/// escaped.
std::string zshText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            out += '\\';
        // These are special to zsh's completion functions, not to the quotes. Two backslashes are
        // written because the double quotes reduce them to one: `a:b` is written `a\\:b` and
        // reaches the function as `a\:b`.
        if (c == ':' || c == '[' || c == ']')
            out += "\\\\";
        out += c;
    }
    return out;
}

void zsh(const Help& help, const std::string& program) {
    const Words w = words(help);
    std::cout << "#compdef " << program << "\n"
              << "# zsh completion for " << program << "\n"
              << "local -a commands\n"
              << "commands=(\n";
    for (const Entry& e : w.commands)
        std::cout << "    \"" << e.term << ":" << zshText(e.description) << "\"\n";
    std::cout << ")\n"
              << "local context state state_descr line\n"
              << "typeset -A opt_args\n"
              << "_arguments -s";
    for (const Entry& e : w.options) {
        const bool valued = std::find(w.valued.begin(), w.valued.end(), e.term) != w.valued.end();
        std::cout << " \\\n    \"" << e.term << "[" << zshText(e.description) << "]"
                  << (valued ? ":value:_files" : "") << "\"";
    }
    // The first plain word sets `state` to `command`, and _describe then offers the commands;
    // later words complete to file names.
    std::cout << " \\\n    \"1: :->command\" \\\n    \"*:: :_files\"\n"
              << "[[ $state == command ]] && _describe -t commands '" << program
              << " command' commands\n";
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "Usage: helppages man|bash|zsh PROGRAM SUMMARY [DATE] < help.txt\n";
        return 2;
    }
    const std::string mode = argv[1];
    const Help help = parse(std::cin);
    // Checked before the mode is looked at, so input without a usage line fails with status 1 and
    // leaves standard output empty.
    if (help.synopsis.empty()) {
        std::cerr << "helppages: the help text has no \"Usage:\" line.\n";
        return 1;
    }
    if (mode == "man")
        man(help, argv[2], argv[3], argc == 5 ? argv[4] : "");
    else if (mode == "bash")
        bash(help, argv[2]);
    else if (mode == "zsh")
        zsh(help, argv[2]);
    else
        return 2;
    return 0;
}
