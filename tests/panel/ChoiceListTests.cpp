/*
 * Checks that ChoiceList turns one list of choices into another by inserting, removing, moving and
 * relabelling rows, without ever resetting the model. Each case fills a fresh list, attaches a
 * model tester, persistent indexes and signal counters, and then updates it once more. The
 * counters tell how the change was made, the indexes whether rows kept their identity. A second
 * test covers the role names.
 */
#include "ChoiceList.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>

#include <gtest/gtest.h>

#include <map>

namespace {

using Choices = std::vector<ChoiceList::Choice>;

// "a b c": ids a, b, c, each labelled by its upper case.
Choices rows(const std::string& ids) {
    Choices out;
    // Each character is an id of its own and spaces only separate, so "a c" gives {a, A} and {c,
    // C}.
    for (char c : ids)
        if (c != ' ') out.push_back({QString(QChar(c)), QString(QChar(c)).toUpper()});
    return out;
}

}  // namespace

TEST(ChoiceList, ARefreshChangesTheRowsInPlace) {
    struct Case {
        const char* name;
        Choices before;
        Choices after;
        bool rowsChange;  // whether any row comes, goes or moves
        int relabelled;
    } cases[] = {
        {"same", rows("a b c"), rows("a b c"), false, 0},
        {"relabelled", rows("a b c"), {{"a", "A"}, {"b", "Bee"}, {"c", "C"}}, false, 1},
        {"appended", rows("a b"), rows("a b c"), true, 0},
        {"in front", rows("b c"), rows("a b c"), true, 0},
        {"gone from the middle", rows("a b c"), rows("a c"), true, 0},
        {"came and went", rows("a b c d"), rows("x a c y d"), true, 0},
        {"reordered", rows("a b c"), rows("c a b"), true, 0},
        {"moved and relabelled", rows("a b"), {{"b", "Bee"}, {"a", "A"}}, true, 1},
        {"all new", rows("a"), rows("x"), true, 0},
        {"all new, more", rows("a b"), rows("x y z"), true, 0},
        {"emptied", rows("a b"), {}, true, 0},
        {"filled", {}, rows("a b"), true, 0},
    };
    for (const auto& c : cases) {
        ChoiceList list("title");
        // The first fill comes before the tester and the counters are attached, so only the second
        // update is measured.
        list.update(c.before);
        // Fails the run on any signal out of order or count that disagrees with the rows.
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);

        std::map<QString, QPersistentModelIndex> held;
        // Row numbers index c.before directly, which holds because the list has just been filled
        // from it in the same order.
        for (int row = 0; row < list.rowCount(); ++row) held[c.before[std::size_t(row)].id] = list.index(row);
        int resets = 0, structural = 0, emptyOnTheWay = 0, relabelled = 0;
        QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });
        // Counts signals, not rows. The cases relabel one row at most, so the two numbers agree; a
        // case with more would have to allow for neighbouring rows sharing a signal.
        QObject::connect(&list, &QAbstractItemModel::dataChanged, [&] { ++relabelled; });
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
            QObject::connect(&list, signal, [&] {
                ++structural;
                // Looked at inside the signal, because the end result can't show it. Going from
                // "a" to "x" must insert x before a is removed, or the list is empty for a moment;
                // only the "emptied" case may get there.
                if (list.rowCount() == 0 && !c.after.empty()) ++emptyOnTheWay;
            });
        }
        QObject::connect(&list, &QAbstractItemModel::rowsMoved, [&] { ++structural; });

        list.update(c.after);
        EXPECT_EQ(list.choices(), c.after) << c.name;
        EXPECT_EQ(resets, 0) << c.name;
        // Only whether rows changed is fixed, not in how many steps, so the update is free to
        // choose its moves.
        EXPECT_EQ(structural > 0, c.rowsChange) << c.name;
        EXPECT_EQ(relabelled, c.relabelled) << c.name;
        // A view's current item is never left without a list while a new one comes.
        EXPECT_EQ(emptyOnTheWay, 0) << c.name;
        // What a view holds on to follows its row, or goes with it.
        for (const auto& [id, index] : held) {
            // For "a b c d" to "x a c y d" the indexes of a, c and d must survive, wherever their
            // rows end up, and the one of b must turn invalid.
            const bool stays = std::any_of(c.after.begin(), c.after.end(), [&](const auto& a) { return a.id == id; });
            EXPECT_EQ(index.isValid(), stays) << c.name << " " << id.toStdString();
            if (stays) {
                EXPECT_EQ(index.data(ChoiceList::IdRole).toString(), id) << c.name;
            }
        }
    }
}

TEST(ChoiceList, RolesAreNamedForTheViewThatReadsThem) {
    ChoiceList list("name");
    list.update({{"cam-1", "USB Camera"}});
    const auto names = list.roleNames();
    // Looks the role up by name, as QML does. The label's role takes its name from the
    // constructor's argument, here "name", and the same text also answers to Qt::DisplayRole.
    EXPECT_EQ(list.index(0).data(names.key("id")).toString(), "cam-1");
    EXPECT_EQ(list.index(0).data(names.key("name")).toString(), "USB Camera");
    EXPECT_EQ(list.index(0).data(Qt::DisplayRole).toString(), "USB Camera");
}
