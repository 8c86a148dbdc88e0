// The pending queue and its batch sends.
//
// Workers append one step payload each and, at step 1 and every tenth step, send
// everything pending as one batch; `finish` flushes what is left. The queue's
// lock is held only for the list operations, never during a request.
//
// A batch the service refuses with a 4xx is refused for something in it. One
// payload refused on its own goes back once, to be sent with the next batch (an
// answer can be passing); a batch of several is split in halves, and the halves
// again, until every payload the service accepts has gone out and each one it
// refuses on its own is isolated. Those are dropped, named in one error line, so
// that they cannot hold back the payloads behind them. Any other failed answer
// or a lost connection puts back what was not delivered.
#include "job_reporter.hpp"

#include <vector>

namespace lumvex::common_utils::job_reporter {

namespace {

nb::list take_pending(nb::handle self) {
    nb::list taken;
    with_context_void(self.attr("batch_lock"), [&](nb::handle) {
        nb::object queue = self.attr("batch_payloads");
        // Collected once: its own length decides, whatever the queue claims.
        taken = nb::list(queue);
        if (nb::len(taken) > 0) queue.attr("clear")();
    });
    return taken;
}

nb::list slice(const nb::list &items, size_t begin, size_t end) {
    nb::list part;
    for (size_t i = begin; i < end; ++i) part.append(getitem(items, (Py_ssize_t)i));
    return part;
}

class BatchSend {
public:
    BatchSend(nb::handle self, bool final) : self_(self), final_(final) {}

    void run(const nb::list &payloads) {
        stack_.push_back(payloads);
        bool first = true;
        try {
            while (!stack_.empty()) {
                nb::list chunk = std::move(stack_.back());
                stack_.pop_back();
                nb::object response = post(chunk);
                if (!succeeded(response)) judge(chunk, response, first);
                first = false;
            }
        } catch (nb::python_error &) {
            // Whatever failed, nothing that was not tried is lost.
            give_back(nullptr);
            throw;
        }
        report_dropped();
    }

private:
    nb::object post(const nb::list &chunk) {
        nb::dict body;
        body["job_id"] = self_.attr("job_id");
        body["batch"] = chunk;
        try {
            return service_post(self_, kBatchPath, body);
        } catch (nb::python_error &e) {
            // Chunks not tried yet always go back; the one under way too when the
            // transport failed (it may go through later), not when its body
            // could not be made.
            give_back(transport_failure(e) ? &chunk : nullptr);
            throw;
        }
    }

    void judge(const nb::list &chunk, nb::handle response, bool first) {
        size_t n = nb::len(chunk);
        bool refused = final_ || client_error(response);
        if (refused && n > 1) {
            size_t half = n / 2;
            stack_.push_back(slice(chunk, half, n));
            stack_.push_back(slice(chunk, 0, half));
            return;
        }
        if (refused && (final_ || !first)) {
            if (!reason_.is_valid()) reason_ = nb::str("Failed to upload batch log. Response: ") + nb::str(response);
            dropped_.append(getitem(chunk, 0));
            return;
        }
        give_back(&chunk);
        raise_logging_error("Failed to upload batch log", response);
    }

    // Puts `chunk` (when given) and every chunk not tried yet back into the
    // queue, in their order, behind what workers appended meanwhile; names
    // whatever was dropped so far.
    void give_back(const nb::list *chunk) {
        nb::list back;
        if (chunk)
            for (nb::handle p : *chunk) back.append(p);
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            for (nb::handle p : *it) back.append(p);
        stack_.clear();
        if (nb::len(back) > 0) enqueue(self_, back);
        report_dropped();
    }

    void report_dropped() {
        size_t n = nb::len(dropped_);
        if (n == 0) return;
        nb::list steps;
        for (nb::handle p : dropped_) steps.append(format_value(getitem(p, nb::str("step"))));
        dropped_ = nb::list();
        nb::object named = nb::str(", ").attr("join")(steps);
        report_error(reason_ + nb::str(n == 1 ? ". Dropped the entries of step " : ". Dropped the entries of steps ") +
                     named + nb::str("."));
    }

    nb::handle self_;
    bool final_;
    std::vector<nb::list> stack_;
    nb::list dropped_;
    nb::object reason_;
};

}  // namespace

void enqueue(nb::handle self, nb::handle payloads) {
    with_context_void(self.attr("batch_lock"),
                      [&](nb::handle) { self.attr("batch_payloads").attr("extend")(payloads); });
}

void send_pending(nb::handle self, bool final) {
    nb::list taken = take_pending(self);
    if (nb::len(taken) == 0) return;
    BatchSend(self, final).run(taken);
}

nb::object upload_log_batch(SelfArgs &a) {
    send_pending(a.self, false);
    return nb::none();
}

}  // namespace lumvex::common_utils::job_reporter
