#include "platform/app/linux/QtApp.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <optional>

namespace platform::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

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
        // A comma in a value written by hand makes QSettings read a list: the text is its items.
        if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',').toStdString();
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
