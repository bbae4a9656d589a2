// The diagnostic dialog's channel table: its rows in the list view, the
// read from the modem, "Add", "Delete" and "Update", and the test for
// unsaved changes that drives "Save". The rules themselves live in
// app/diagnostics/channel_table, shared with qbxctl; this file converts at
// the list view's edge.

#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

#include <exception>

#include "app/catalogue/catalogue.h"
#include "app/connection_dlg.h"
#include "app/diagnostic_dlg.h"
#include "binding/edit_box.h"
#include "binding/message_prompts.h"
#include "mvcp/request.h"
#include "platform/messages.h"

namespace {

using diagnostics::ChannelRow;
using diagnostics::ChannelTable;

// "(QxCommon) Empty value is not allowed!"
constexpr int kEmptyValueCode = -3;

std::string CellText(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item != nullptr ? item->text().toLatin1().toStdString() : std::string();
}

}  // namespace

ChannelTable TDLG_Diagnostic::TableRows() const {
  ChannelTable rows;
  for (int row = 0; row < LV_Connection->rowCount(); ++row) {
    rows.push_back({CellText(LV_Connection, row, 0), CellText(LV_Connection, row, 1),
                    CellText(LV_Connection, row, 2), CellText(LV_Connection, row, 3),
                    CellText(LV_Connection, row, 4), CellText(LV_Connection, row, 5)});
  }
  return rows;
}

void TDLG_Diagnostic::SetRow(int row, const ChannelRow& values) {
  const std::string* const texts[] = {&values.channel,    &values.vpi,
                                      &values.vci,        &values.encapsulation,
                                      &values.rx_packets, &values.tx_packets};
  for (int column = 0; column < 6; ++column) {
    const std::string& text = *texts[column];
    LV_Connection->setItem(row, column,
                           new QTableWidgetItem(QString::fromLatin1(
                               text.data(), static_cast<qsizetype>(text.size()))));
  }
}

void TDLG_Diagnostic::SetTableRows(const ChannelTable& rows) {
  LV_Connection->clearContents();
  LV_Connection->setRowCount(static_cast<int>(rows.size()));
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    SetRow(row, rows[static_cast<std::size_t>(row)]);
  }
}

int TDLG_Diagnostic::SelectedRow() const {
  const QModelIndexList selected = LV_Connection->selectionModel()->selectedRows();
  return selected.isEmpty() ? -1 : selected.front().row();
}

bool TDLG_Diagnostic::HasUnsavedChanges() const {
  if (channel_request_ == nullptr) return false;
  return diagnostics::HasUnsavedChanges(TableRows(), channel_request_->Variables()) ||
         ED_Username->Modified() || ED_Password->Modified();
}

void TDLG_Diagnostic::CheckSaveTimerTimer() {
  BT_Save->setEnabled(busy_ == 0 && !closing_ && HasUnsavedChanges());
}

void TDLG_Diagnostic::ReadChannelTable() {
  ++channel_reads_;
  try {
    channel_request_->GetAsync(QxMVCPCompletion::Method(this, &TDLG_Diagnostic::ChannelListReply));
  } catch (...) {
    // Nothing went out, so no answer will count this read down.
    --channel_reads_;
    throw;
  }
}

void TDLG_Diagnostic::ChannelListReply(const QxMVCPError& result, const QxMVCPVarList& values) {
  --channel_reads_;
  if (closed_) return;
  if (result.code != 0) {
    StatusBar->showMessage(QString::fromLatin1(result.message.c_str()));
    return;
  }
  try {
    const ChannelTable rows = diagnostics::RowsFromChannelList(values);
    channel_request_->Variables().Assign(values);
    SetTableRows(rows);
  } catch (const std::exception& e) {
    // An answer that cannot be shown is this read's failure; thrown from
    // here it would end up in the event loop.
    StatusBar->showMessage(QString::fromLatin1(e.what()));
  }
}

void TDLG_Diagnostic::BT_AddClick() {
  if (closing_ || connection_ == nullptr) return;
  BusyScope busy(this);
  if (const auto full = diagnostics::CheckCanAdd(TableRows())) {
    ShowError(*full);
    return;
  }
  connection_->PrepareAdd();
  if (connection_->ShowModal() != TDLG_Connection::kModalResultOk) return;
  const std::string channel = connection_->ChannelText();
  // A box left empty passes its own check, but a row without a channel
  // number or a VPI/VCI could never be stored.
  if (channel.empty() || connection_->VpiText().empty() || connection_->VciText().empty()) {
    ShowError(CommonMessage(kEmptyValueCode));
    return;
  }
  // The table as it is now: an answer may have arrived while the dialog was open.
  const ChannelTable rows = TableRows();
  if (const auto duplicate = diagnostics::CheckNewChannel(rows, channel)) {
    ShowError(*duplicate);
    return;
  }
  const int row = LV_Connection->rowCount();
  LV_Connection->setRowCount(row + 1);
  SetRow(row, diagnostics::NewRow(channel, connection_->VpiText(), connection_->VciText(),
                                  connection_->EncapsulationText()));
}

void TDLG_Diagnostic::BT_DeleteClick() {
  if (closing_) return;
  BusyScope busy(this);
  const int row = SelectedRow();
  if (row < 0) {
    ShowError(diagnostics::kNoChannelSelectedMessage);
    return;
  }
  LV_Connection->removeRow(row);
}

void TDLG_Diagnostic::BT_UpdateClick() {
  if (closing_ || connection_ == nullptr) return;
  BusyScope busy(this);
  const int selected = SelectedRow();
  if (selected < 0) {
    ShowError(diagnostics::kNoChannelSelectedMessage);
    return;
  }
  const ChannelRow before = TableRows()[static_cast<std::size_t>(selected)];
  connection_->PrepareUpdate(before.channel, before.vpi, before.vci, before.encapsulation,
                             catalogue::EncapsulationOptions());
  if (connection_->ShowModal() != TDLG_Connection::kModalResultOk) return;
  if (connection_->VpiText().empty() || connection_->VciText().empty()) {
    ShowError(CommonMessage(kEmptyValueCode));
    return;
  }
  // Found again by its channel: the rows may have been read anew meanwhile.
  const int row = diagnostics::FindRow(TableRows(), before.channel);
  if (row < 0) return;
  ChannelRow after = TableRows()[static_cast<std::size_t>(row)];
  after.vpi = connection_->VpiText();
  after.vci = connection_->VciText();
  after.encapsulation = connection_->EncapsulationText();
  SetRow(row, after);
}

void TDLG_Diagnostic::ShowError(const std::string& text) {
  ShowMessageBox(this, text);
}
