/*
 * Hands work to Qt's event loop through the application object, which must exist before anything
 * is queued. Both delayed calls first hop through async, so their timers are created on the
 * application's thread whichever thread asked.
 */
#include "platform/dispatch/linux/QtMainQueue.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

namespace platform::dispatch {

// Construct it on the main thread: isCurrent compares against the thread recorded here.
QtMainQueue::QtMainQueue() : thread_(std::this_thread::get_id()) {}

void QtMainQueue::async(Work work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::at(TimePoint deadline, Work work) {
    async([deadline, work = std::move(work)]() mutable {
        // Measured after the hop, so time spent queued is deducted. Rounding up, 1.2 ms to 2 ms,
        // avoids firing early; a past deadline becomes 0.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        QTimer::singleShot(std::max<std::chrono::milliseconds::rep>(0, remaining.count()), Qt::PreciseTimer,
                           QCoreApplication::instance(), std::move(work));
    });
}

void QtMainQueue::afterContinuous(Duration delay, Work work) {
    async([delay, work = std::move(work)]() mutable {
        const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0) {
            QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), Qt::PreciseTimer,
                               QCoreApplication::instance(), std::move(work));
            return;
        }
        // A zero it_value would disarm the timerfd, so the least delay is 1 ns. 2.5 s splits into
        // 2 s and 500,000,000 ns.
        const auto ns = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
        itimerspec deadline{};
        deadline.it_value.tv_sec = ns / 1'000'000'000;
        deadline.it_value.tv_nsec = ns % 1'000'000'000;
        timerfd_settime(fd, 0, &deadline, nullptr);
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd, work = std::move(work)] {
            // Deletion waits for the event loop, so the notifier must stop watching the descriptor
            // before it closes.
            notifier->setEnabled(false);
            notifier->deleteLater();  // Qt parent-owned; freed by the event loop
            ::close(fd);
            work();
        });
    });
}

}  // namespace platform::dispatch
