/*
 * Implements the text helpers on Qt and ICU. Strings arrive as UTF-8 and are converted to QString
 * for URL splitting, counting and trimming. Comparison works on the UTF-8 directly, through one
 * ICU collator that the whole process shares, built at the first call and locked for each compare.
 */
#include "platform/text/Text.h"

#include "platform/base/Mutex.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace platform::text {

std::optional<ParsedUrl> parseUrl(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    ParsedUrl parsed;
    parsed.scheme = url.scheme().toStdString();
    parsed.host = url.host(QUrl::FullyDecoded).toStdString();
    if (url.port() >= 0) parsed.port = url.port();
    // Empty parts are dropped, so "/a//b/" gives the two segments a and b, and "/" gives none.
    for (const QString& segment : url.path(QUrl::FullyDecoded).split(u'/', Qt::SkipEmptyParts)) {
        parsed.segments.push_back(segment.toStdString());
    }
    return parsed;
}

std::size_t characterCount(const std::string& text) {
    const QString string = QString::fromStdString(text);
    // The finder starts at 0 and gives -1 once past the end, so empty text counts 0, and "e"
    // followed by a combining accent counts 1.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    std::size_t count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

namespace {

struct StandardCollator {
    // Set once, by the constructor; ICU collators are not safe for concurrent compare on one instance.
    std::unique_ptr<icu::Collator> collator PT_GUARDED_BY(mutex);
    Mutex mutex;

    StandardCollator() {
        UErrorCode status = U_ZERO_ERROR;
        // The C/POSIX locale's collation is code-point order; people sort by the root rules there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string(locale.getVariant()) == "POSIX" || std::string(locale.getName()) == "c") locale = icu::Locale::getRoot();
        collator.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !collator) {
            // ICU calls return at once when handed a failed status, so it is cleared before the
            // root locale is tried.
            status = U_ZERO_ERROR;
            collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (collator) {
            collator->setStrength(icu::Collator::SECONDARY);  // ignore case, keep accents
            collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        }
    }
};

}  // namespace

int localizedStandardCompare(const std::string& a, const std::string& b) {
    static StandardCollator standard;  // immutable settings, created once; guarded below
    // With no collator at all, byte order decides; only the sign of the result has a meaning.
    if (!standard.collator) return a.compare(b);
    MutexLock lock(standard.mutex);
    UErrorCode status = U_ZERO_ERROR;
    const auto result = standard.collator->compareUTF8(a, b, status);
    if (U_FAILURE(status)) return a.compare(b);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace platform::text
