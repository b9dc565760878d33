#pragma once
// Another application owning a selection on an X connection of its own, in a
// thread of its own, answering as much as it is told to: every form; its
// targets but none of its forms (busy once asked for one); or nothing at
// all, as a stopped or hung application.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/SelectionAnswers.h"

class ScriptedSelectionOwner {
public:
    enum class Answers { everything, targetsOnly, nothing };
    // A form's bytes, answered in `type`, or as the target's own type when empty.
    struct Form {
        std::string target, bytes, type = {};
    };
    using Forms = std::vector<Form>;

    ScriptedSelectionOwner(const char* selection, Answers answers, Forms forms)
        : answers_(answers), forms_(std::move(forms)) {
        if (!display_) return;
        selection_ = XInternAtom(display_, selection, False);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, selection_, window_, CurrentTime);
        XSync(display_, False);
        // An owner that answers nothing never reads its connection at all.
        if (answers_ != Answers::nothing) serving_ = std::thread([this] { serve(); });
    }
    ~ScriptedSelectionOwner() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        if (display_) XCloseDisplay(display_);
    }
    ScriptedSelectionOwner(const ScriptedSelectionOwner&) = delete;
    ScriptedSelectionOwner& operator=(const ScriptedSelectionOwner&) = delete;

    bool ready() const { return window_ != None; }
    Window window() const { return window_; }
    // How many requests for the selection have reached this owner so far,
    // answered or not. One that answers nothing is only looked at here, and
    // still answers none of them.
    int requestsReceived() {
        if (answers_ == Answers::nothing && display_) {
            XSync(display_, False);
            XEvent event;
            while (XCheckTypedEvent(display_, SelectionRequest, &event)) ++requests_;
        }
        return requests_;
    }

private:
    void serve() {
        const Atom targets = XInternAtom(display_, "TARGETS", False);
        while (!stop_) {
            if (!XPending(display_)) {
                pollfd ready{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&ready, 1, 20);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest) continue;
            ++requests_;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            if (request.target == targets) {
                std::vector<Atom> atoms;
                for (const auto& form : forms_) atoms.push_back(XInternAtom(display_, form.target.c_str(), False));
                selectionAnswers::answerTargets(display_, request, atoms);
                continue;
            }
            if (answers_ == Answers::targetsOnly) continue;  // busy: this request is never answered
            const Atom property = selectionAnswers::propertyFor(request);
            bool answered = false;
            for (const auto& [target, bytes, type] : forms_)
                if (XInternAtom(display_, target.c_str(), False) == request.target) {
                    const Atom answeredType = type.empty() ? request.target : XInternAtom(display_, type.c_str(), False);
                    XChangeProperty(display_, request.requestor, property, answeredType, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
                    answered = true;
                }
            selectionAnswers::notify(display_, request, answered ? property : None);
        }
    }

    Display* display_ = XOpenDisplay(nullptr);
    Answers answers_;
    Forms forms_;
    Atom selection_ = None;
    Window window_ = None;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread serving_;
};
