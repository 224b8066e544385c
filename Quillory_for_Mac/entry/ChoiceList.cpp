/*
 * Serves a flat list of id and label rows to Qt views and edits it towards a wanted list in small
 * steps. Each edit to the rows sits between Qt's begin and end calls or is followed by
 * dataChanged, so attached views can follow it. update works front to back over the rows, using
 * insert and remove for single steps and a last remove for the surplus.
 */
#include "ChoiceList.h"

#include <algorithm>

ChoiceList::ChoiceList(QByteArray labelRole, QObject* parent)
    : QAbstractListModel(parent), labelRole_(std::move(labelRole)) {}

int ChoiceList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ChoiceList::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto& choice = rows_[std::size_t(index.row())];
    switch (role) {
    case IdRole: return choice.id;
    case LabelRole:
    case Qt::DisplayRole: return choice.label;
    default: return {};
    }
}

QHash<int, QByteArray> ChoiceList::roleNames() const { return {{IdRole, "id"}, {LabelRole, labelRole_}}; }

void ChoiceList::update(const std::vector<Choice>& wanted) {
    auto stays = [&](const QString& id) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const Choice& c) { return c.id == id; });
    };
    // Rows before `row` match `wanted` already; each step fixes that row or drops a stale one.
    std::size_t row = 0;
    while (row < wanted.size()) {
        const Choice& want = wanted[row];
        const int at = int(row);
        if (row < rows_.size() && rows_[row].id == want.id) {
            if (rows_[row].label != want.label) {
                rows_[row].label = want.label;
                emit dataChanged(index(at), index(at), {Qt::DisplayRole, LabelRole});
            }
            ++row;
            continue;
        }
        // Never the last row: a combo box that sees its list empty drops its current index, and
        // an owner whose index ends up the same number would not give it back.
        if (row < rows_.size() && rows_.size() > 1 && !stays(rows_[row].id)) {
            remove(at, at);
            continue;
        }
        // The row at this position has another id, so a match can only lie further down and the
        // move always goes upwards. With rows A, B, C and wanted C, A, B, C moves from 2 to 0 and
        // the rotation shifts A and B down by one.
        const auto later =
            std::find_if(rows_.begin() + at, rows_.end(), [&](const Choice& c) { return c.id == want.id; });
        if (later == rows_.end()) {
            insert(at, want);
            continue;
        }
        const int from = int(later - rows_.begin());
        beginMoveRows({}, from, from, {}, at);
        std::rotate(rows_.begin() + at, later, later + 1);
        endMoveRows();
    }
    // Clears what the loop left behind. Going from A to B alone inserts B above A, then A is
    // removed here; an empty wanted list removes every row.
    if (rows_.size() > wanted.size()) remove(int(wanted.size()), int(rows_.size()) - 1);
}

void ChoiceList::insert(int row, const Choice& choice) {
    beginInsertRows({}, row, row);
    rows_.insert(rows_.begin() + row, choice);
    endInsertRows();
}

void ChoiceList::remove(int first, int last) {
    beginRemoveRows({}, first, last);
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
}
