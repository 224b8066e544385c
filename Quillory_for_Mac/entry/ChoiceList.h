#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QString>

#include <vector>

// A picker's entries as a list model: each an id (role "id") and a label under the role name its
// view reads ("title", "name"). A refresh changes the rows in place, so a view keeps its current
// item, its delegates and a screen reader's focus. Main thread.
class ChoiceList : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Each list belongs to the object that shows it.")

public:
    struct Choice {
        QString id;
        QString label;
        bool operator==(const Choice&) const = default;
    };
    enum Role { IdRole = Qt::UserRole + 1, LabelRole };

    explicit ChoiceList(QByteArray labelRole, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<Choice>& choices() const { return rows_; }
    // Becomes `wanted`, row by row: an id that stays keeps its row (moved or relabelled where it
    // must be); the others are inserted or removed. No reset.
    void update(const std::vector<Choice>& wanted);

private:
    void insert(int row, const Choice& choice);
    void remove(int first, int last);

    QByteArray labelRole_;
    std::vector<Choice> rows_;
};
