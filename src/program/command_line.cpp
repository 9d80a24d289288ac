/*
 * Scans the arguments once, left to right, and the first word that settles the matter ends the
 * scan: help, version or a refusal. Words found in the Qt table are only checked and stepped over,
 * together with their values. If the scan reaches the end, the result is a plain run.
 */
#include "command_line.h"

#include <string_view>

#include "camwarden_version.h"

namespace {

struct QtOption {
    std::string_view name;  // with one dash; Qt takes two as well
    bool takesValue;
};

// Qt's generic options (QGuiApplication, QApplication and the X11 platform), which Qt reads
// from the same arguments and removes before the program would see them.
constexpr QtOption kQtOptions[] = {
    {"-platform", true},      {"-platformpluginpath", true},
    {"-platformtheme", true}, {"-plugin", true},
    {"-display", true},       {"-qwindowgeometry", true},
    {"-qwindowtitle", true},  {"-qwindowicon", true},
    {"-session", true},       {"-style", true},
    {"-stylesheet", true},    {"-reverse", false},
    {"-widgetcount", false},
};

// The result points into the constant table, so it stays valid; null means the word is not listed.
// Only the local view is shortened, so a refusal still quotes the word as typed.
const QtOption* qtOption(std::string_view word) {
    if (word.starts_with("--")) {
        word.remove_prefix(1);
    }
    for (const QtOption& option : kQtOptions) {
        if (word == option.name) {
            return &option;
        }
    }
    return nullptr;
}

ProgramCommandLine refusal(const std::string& reason) {
    return {ProgramCommandLine::Action::Refuse, "camwarden: " + reason + "\n" + programUsage()};
}

}  // namespace

std::string programUsage() {
    return "usage: camwarden [--help] [--version] [QT-OPTION]...\n"
           "  -h, --help     print this help and exit\n"
           "  --version      print the version and exit\n"
           "Without options, camwarden starts in the system tray. It also takes Qt's options\n"
           "-platform NAME, -platformpluginpath PATH, -platformtheme NAME, -plugin NAME,\n"
           "-display DISPLAY, -qwindowgeometry GEOMETRY, -qwindowtitle TITLE, -qwindowicon FILE,\n"
           "-session ID, -style NAME, -stylesheet FILE, -reverse and -widgetcount.\n";
}

std::string programVersion() {
    return std::string("camwarden ") + kCamwardenVersion + "\n";
}

ProgramCommandLine parseProgramCommandLine(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--help" || word == "-h") {
            return {ProgramCommandLine::Action::ShowHelp, programUsage()};
        }
        if (word == "--version") {
            return {ProgramCommandLine::Action::ShowVersion, programVersion()};
        }
        const QtOption* option = qtOption(word);
        // An empty word also lands here and, having no dash, is reported as an unexpected
        // argument.
        if (option == nullptr) {
            return refusal(word.starts_with('-') ? "unknown option: " + word
                                                 : "unexpected argument: " + word);
        }
        // The increment runs only for options that take a value. With "-style" as the sole word, i
        // becomes 1, equals the size and is refused. Otherwise i rests on the value, which the
        // loop then passes unread, so "-style --help" does not show the help.
        if (option->takesValue && ++i == arguments.size()) {
            return refusal(word + " needs a value");
        }
    }
    return {};
}
