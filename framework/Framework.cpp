#include "framework/Framework.h"

namespace framework {

void TStrings::Clear() {
    lines_.clear();
    owner_.TextChanged(TMemo::Change::Cleared);
}

void TStrings::Add(const std::u16string& line) {
    lines_.push_back(line);
    owner_.TextChanged(TMemo::Change::LineAdded);
}

void TMemo::UserEdited(std::vector<std::u16string> lines) {
    Lines.lines_ = std::move(lines);
    TextChanged(Change::Replaced);
}

void TMemo::TextChanged(Change c) {
    LastChange = c;
    caretAtEnd_ = false;
    Changed();
    if (OnChangeTracking) OnChangeTracking();
}

void TForm::Close() {
    if (closed_ || closePending_) return;
    TCloseAction action = TCloseAction::caFree;
    if (OnClose) OnClose(action);
    if (CloseDeferred()) {
        closePending_ = true;
        return;
    }
    FinishClose();
}

void TForm::FinishClose() {
    if (closed_) return;
    closed_ = true;
    closePending_ = false;
    if (OnClosed) OnClosed();
}

}  // namespace framework
