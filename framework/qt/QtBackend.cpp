#include "framework/qt/QtBackend.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <vector>

#include "framework/Utf.h"

namespace framework {
namespace {

QString ToQ(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

std::u16string FromQ(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }

// Qt does not support exceptions through its event loop. The framework's handlers catch their
// own (ApplicationBackend::Dispatch); this catches what other work on the loop raises (a timer's
// functor, say), before it can leave the event's delivery.
class LoopApplication : public QApplication {
public:
    LoopApplication(int& argc, char** argv, ApplicationBackend& backend) : QApplication(argc, argv), backend_(backend) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            backend_.HandleException(std::current_exception());
            return false;
        }
    }

private:
    ApplicationBackend& backend_;
};

// The window: forwards the user's close to the form, which may defer it, and keeps its
// design size except while maximized.
class FormWindow : public QWidget {
public:
    FormWindow(TForm& form, ApplicationBackend& backend) : form_(form), backend_(backend) {
        designSize_ = QSize(form.ClientWidth, form.ClientHeight);
        if (!form.Resizable) {
            // A window manager offers no maximize for a window whose size hints are fixed, so
            // only the minimum is fixed, and a normal window that was resized all the same
            // (by its border) goes back to its design size. The delay lets a maximize finish:
            // its new size can come before its new state.
            setMinimumSize(designSize_);
            snapBack_.setSingleShot(true);
            snapBack_.setInterval(kSnapBackMs);
            QObject::connect(&snapBack_, &QTimer::timeout, this, [this] {
                if (InNormalState() && size() != designSize_) resize(designSize_);
            });
        }
    }
    bool allowClose = false;
    std::function<void()> onResize;

protected:
    void closeEvent(QCloseEvent* e) override {
        if (allowClose || form_.Closed()) {
            e->accept();
            return;
        }
        backend_.Dispatch([this] { form_.Close(); });
        if (form_.Closed()) {
            e->accept();
        } else {
            e->ignore();  // deferred: the window stays until the form finishes closing
        }
    }

    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (onResize) onResize();
        CheckSize();
    }

    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        if (e->type() == QEvent::WindowStateChange) CheckSize();
    }

private:
    bool InNormalState() const {
        return !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
    }
    void CheckSize() {
        if (!form_.Resizable && InNormalState() && size() != designSize_) snapBack_.start();
    }

    static constexpr int kSnapBackMs = 200;
    TForm& form_;
    ApplicationBackend& backend_;
    QSize designSize_;
    QTimer snapBack_;
};

// Qt's button takes Space alone outside a dialog; a desktop user presses it with Enter too. Held
// down, Enter presses it once, as Space does.
class FormButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!e->isAutoRepeat()) click();
            e->accept();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

struct Mirror {
    TControl* control;
    QWidget* widget;
};

}  // namespace

struct QtBackend::Impl {
    std::unique_ptr<QApplication> app;
    FormWindow* window = nullptr;
    std::vector<Mirror> mirrors;
    bool updating = false;
};

QtBackend::QtBackend(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    impl_->app = std::make_unique<LoopApplication>(argc, argv, *this);
}

QtBackend::~QtBackend() { DestroyWindow(); }

void QtBackend::DestroyWindow() {
    if (!impl_->window) return;
    // The widgets' signals point at the form's controls, which may be gone by now.
    for (auto& m : impl_->mirrors) QObject::disconnect(m.widget, nullptr, nullptr, nullptr);
    impl_->mirrors.clear();
    delete impl_->window;
    impl_->window = nullptr;
}

void QtBackend::Initialize() {}

QWidget* QtBackend::Window() const { return impl_->window; }

void QtBackend::ShowMainForm(TForm& form) {
    if (impl_->window) return;
    auto* w = new FormWindow(form, *this);
    impl_->window = w;
    w->setWindowTitle(ToQ(form.Caption()));
    w->resize(form.ClientWidth, form.ClientHeight);
    Impl* impl = impl_.get();

    QWidget* previousInTabOrder = nullptr;
    std::vector<std::pair<int, QWidget*>> tabbed;
    for (TControl* c : form.Controls) {
        QWidget* widget = nullptr;
        if (auto* b = dynamic_cast<TButton*>(c)) {
            auto* qb = new FormButton(ToQ(b->Text()), w);
            qb->setEnabled(b->Enabled());
            QObject::connect(qb, &QPushButton::clicked, [this, b] { DispatchClick(*b); });
            b->OnChanged = [qb, b, w, prev = b->OnChanged] {
                qb->setText(ToQ(b->Text()));
                // Qt hands the focus of a widget it disables on to the next one, the memo, where
                // a held key would type; the window itself takes it instead, as on Win32.
                if (!b->Enabled() && w->focusWidget() == qb) w->setFocus(Qt::OtherFocusReason);
                qb->setEnabled(b->Enabled());
                if (prev) prev();
            };
            widget = qb;
        } else if (auto* m = dynamic_cast<TMemo*>(c)) {
            auto* qm = new QPlainTextEdit(w);
            // The framework's memo does not take Tab: it moves the focus on.
            qm->setTabChangesFocus(true);
            for (const auto& line : m->Lines.All()) qm->appendPlainText(ToQ(line));
            // Lines the widget shows: a change notice can come twice for one line (the caret
            // move after it is one more), and must not add the line twice.
            auto shown = std::make_shared<int>(m->Lines.Count());
            QObject::connect(qm, &QPlainTextEdit::textChanged, [this, impl, qm, m] {
                if (impl->updating) return;
                std::vector<std::u16string> lines;
                const QStringList parts = qm->toPlainText().split(u'\n');
                for (const QString& p : parts) lines.push_back(FromQ(p));
                if (qm->toPlainText().isEmpty()) lines.clear();
                Dispatch([m, &lines] { m->UserEdited(std::move(lines)); });
            });
            m->OnChanged = [impl, qm, m, shown, prev = m->OnChanged] {
                if (prev) prev();
                impl->updating = true;
                switch (m->LastChange) {
                    case TMemo::Change::Cleared:
                        qm->clear();
                        *shown = 0;
                        break;
                    case TMemo::Change::LineAdded:
                        for (int i = *shown; i < m->Lines.Count(); ++i) {
                            if (i == 0) {
                                qm->setPlainText(ToQ(m->Lines[0]));
                            } else {
                                qm->appendPlainText(ToQ(m->Lines[i]));
                            }
                        }
                        *shown = m->Lines.Count();
                        break;
                    case TMemo::Change::Replaced:
                        *shown = m->Lines.Count();
                        break;  // the widget already shows the user's edit
                }
                if (m->CaretAtEnd()) {
                    qm->moveCursor(QTextCursor::End);
                    qm->ensureCursorVisible();
                    qm->verticalScrollBar()->setValue(qm->verticalScrollBar()->maximum());
                }
                impl->updating = false;
            };
            widget = qm;
        } else if (auto* l = dynamic_cast<TLabel*>(c)) {
            auto* ql = new QLabel(ToQ(l->Text()), w);
            ql->setWordWrap(l->WordWrap);
            ql->setAlignment(l->CenterHorizontally ? (Qt::AlignHCenter | Qt::AlignTop) : (Qt::AlignLeft | Qt::AlignTop));
            l->OnChanged = [ql, l, prev = l->OnChanged] {
                ql->setText(ToQ(l->Text()));
                if (prev) prev();
            };
            widget = ql;
        } else if (auto* p = dynamic_cast<TProgressBar*>(c)) {
            auto* qp = new QProgressBar(w);
            qp->setOrientation(Qt::Horizontal);
            qp->setTextVisible(false);
            // Qt's bar is integral: the framework's values are scaled by 100.
            auto sync = [qp, p] {
                const double lo = p->Min(), hi = p->Max() > p->Min() ? p->Max() : p->Min();
                qp->setRange(static_cast<int>(std::lround(lo * 100)), static_cast<int>(std::lround(hi * 100)));
                double v = p->Value();
                if (v < lo) v = lo;
                if (v > hi) v = hi;
                qp->setValue(static_cast<int>(std::lround(v * 100)));
            };
            sync();
            p->OnChanged = [sync, prev = p->OnChanged] {
                sync();
                if (prev) prev();
            };
            widget = qp;
        }
        if (!widget) continue;
        widget->setGeometry(c->Bounds_.Left, c->Bounds_.Top, c->Bounds_.Width, c->Bounds_.Height);
        widget->setObjectName(QString::number(impl->mirrors.size()));
        impl->mirrors.push_back({c, widget});
        // Each widget keeps Qt's own focus policy: the label has its place in the order but
        // takes no focus, so Tab passes it by.
        if (c->TabOrder >= 0) tabbed.emplace_back(c->TabOrder, widget);
    }
    std::sort(tabbed.begin(), tabbed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& t : tabbed) {
        if (previousInTabOrder) QWidget::setTabOrder(previousInTabOrder, t.second);
        previousInTabOrder = t.second;
    }

    // Every size the window takes lays the controls out anew from their design places.
    w->onResize = [impl, w, &form] {
        for (auto& m : impl->mirrors) {
            const Bounds b = form.BoundsIn(*m.control, w->width(), w->height());
            m.widget->setGeometry(b.Left, b.Top, b.Width, b.Height);
        }
    };
    form.OnClosed = [w] {
        w->allowClose = true;
        w->close();
        QApplication::quit();
    };
    w->show();
}

void QtBackend::Run(TForm& form) {
    if (form.Closed()) return;
    QApplication::exec();
}

TControl* QtBackend::FocusedControl() const {
    if (!impl_->window) return nullptr;
    // The window's focus widget is kept while another window is active too.
    const QWidget* focus = impl_->window->focusWidget();
    for (const auto& m : impl_->mirrors)
        if (m.widget == focus) return m.control;
    return nullptr;
}

void QtBackend::FocusControl(TControl& control) {
    for (const auto& m : impl_->mirrors)
        if (m.control == &control && m.widget->isEnabled() && m.widget->focusPolicy() != Qt::NoFocus)
            m.widget->setFocus(Qt::OtherFocusReason);
}

void QtBackend::ProcessMessages() { QApplication::processEvents(QEventLoop::AllEvents); }

void QtBackend::ShowException(const Exception& e) {
    if (OnException) OnException(e.Message());
    if (ModalExceptions) {
        QMessageBox::critical(impl_->window, QString(), ToQ(e.Message()));
    }
}

}  // namespace framework
