#include "platform/app/linux/QtApp.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

namespace platform::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

class SettingsDefaults final : public UserDefaults {
public:
    explicit SettingsDefaults(const std::filesystem::path& file)
        : settings_(QString::fromStdString(file.string()), QSettings::IniFormat) {}

    std::optional<std::string> stringForKey(const std::string& key) override {
        settings_.sync();  // someone else (a person, a script) may have edited the file meanwhile
        const QVariant value = settings_.value(q(key));
        if (!value.isValid()) return std::nullopt;
        return value.toString().toStdString();
    }

    bool boolForKey(const std::string& key) override {
        settings_.sync();
        const QVariant value = settings_.value(q(key));
        if (!value.isValid()) return false;
        const QString text = value.toString().trimmed().toLower();
        return text == "true" || text == "yes" || text == "1";
    }

    void setString(const std::string& key, const std::optional<std::string>& value) override {
        if (value) {
            settings_.setValue(q(key), q(*value));
        } else {
            settings_.remove(q(key));
        }
        settings_.sync();
    }

private:
    QSettings settings_;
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
