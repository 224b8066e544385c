#include "platform/app/linux/QtApp.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <fstream>
#include <optional>

namespace platform::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The text of `key` in the file's general section as written, for a value QSettings would split at
// its commas (and lose the spaces after them): quotes are taken away and the usual backslash
// escapes decoded, commas and spaces kept. None when the file has no such line.
std::optional<std::string> writtenText(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    bool general = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
        if (line[first] == '[') {
            general = line.compare(first, 9, "[General]") == 0;
            continue;
        }
        const auto equals = line.find('=', first);
        if (!general || equals == std::string::npos) continue;
        const auto end = line.find_last_not_of(" \t", equals - 1);
        if (line.compare(first, end + 1 - first, key) != 0 || end + 1 - first != key.size()) continue;
        std::string text;
        bool quoted = false;
        for (std::size_t i = line.find_first_not_of(" \t", equals + 1); i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            } else {
                text += c;
            }
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        return text;
    }
    return std::nullopt;
}

// QSettings opens its file with a blocking open() and saves by writing a new file over the old
// one, so the file is checked before each use: only a regular file (or none yet) is read or
// written; anything else (a FIFO, a device, a directory, or a link to one) leaves the settings
// unread and unsaved rather than hanging or being replaced.
class SettingsDefaults final : public UserDefaults {
public:
    explicit SettingsDefaults(const std::filesystem::path& file) : file_(file) {}

    std::optional<std::string> stringForKey(const std::string& key) override {
        auto* settings = open();
        if (!settings) return std::nullopt;
        settings->sync();  // someone else (a person, a script) may have edited the file meanwhile
        const QVariant value = settings->value(q(key));
        if (!value.isValid()) return std::nullopt;
        // A comma in a value written by hand makes QSettings read a list: the text is the line as
        // written, spaces after the commas included.
        if (value.typeId() == QMetaType::QStringList) {
            if (auto text = writtenText(file_, key)) return text;
            return value.toStringList().join(',').toStdString();
        }
        return value.toString().toStdString();
    }

    bool boolForKey(const std::string& key) override {
        auto* settings = open();
        if (!settings) return false;
        settings->sync();
        const QVariant value = settings->value(q(key));
        if (!value.isValid()) return false;
        const QString text = value.toString().trimmed().toLower();
        return text == "true" || text == "yes" || text == "1";
    }

    void setString(const std::string& key, const std::optional<std::string>& value) override {
        auto* settings = open();
        if (!settings) return;
        if (value) {
            settings->setValue(q(key), q(*value));
        } else {
            settings->remove(q(key));
        }
        settings->sync();
    }

private:
    // The settings, or none while the file is no regular file.
    QSettings* open() {
        std::error_code error;
        const auto status = std::filesystem::status(file_, error);
        const bool usable = status.type() == std::filesystem::file_type::not_found ||
                            status.type() == std::filesystem::file_type::regular;
        if (!usable) {
            if (!warned_) {
                std::fprintf(stderr, "Quillory: %s is not a regular file; settings are neither read nor saved\n",
                             file_.c_str());
                warned_ = true;
            }
            return nullptr;
        }
        warned_ = false;
        if (!settings_) settings_.emplace(QString::fromStdString(file_.string()), QSettings::IniFormat);
        return &*settings_;
    }

    std::filesystem::path file_;
    // Made on first use: QSettings reads its file as soon as it exists.
    std::optional<QSettings> settings_;
    bool warned_ = false;
};

class ClipboardPasteboard final : public Pasteboard {
public:
    std::optional<std::string> string() override {
        const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        if (text.isEmpty()) return std::nullopt;
        return text.toStdString();
    }
};

class AppBundle final : public Bundle {
public:
    std::optional<std::string> bundleIdentifier() const override { return std::string(appIdentifier); }
};

}  // namespace

std::filesystem::path defaultSettingsFile() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::filesystem::path(dir.toStdString()) / (std::string(Bundle::appIdentifier) + ".conf");
}

std::shared_ptr<UserDefaults> makeUserDefaults(const std::filesystem::path& file) {
    return std::make_shared<SettingsDefaults>(file);
}
std::shared_ptr<Pasteboard> makePasteboard() { return std::make_shared<ClipboardPasteboard>(); }
std::shared_ptr<Bundle> makeBundle() { return std::make_shared<AppBundle>(); }

}  // namespace platform::app
