/*
 * Runs a job on a GLib thread-pool thread through GTask and passes its result to `done` in the
 * completion callback. A Job carries the work, callback and result between the threads; the task
 * owns it as task data and deletes it when freed.
 */
#include "services/fs/worker.hpp"

#include <gio/gio.h>

#include <exception>
#include <optional>

namespace zor::services::fs {
namespace {

struct Job {
    std::function<zor::Result<zor::OperationOutput>()> work;
    zor::OperationDone done;
    std::optional<zor::Result<zor::OperationOutput>> result;
};

void run_job(GTask* task, gpointer, gpointer task_data, GCancellable*) {
    auto* job = static_cast<Job*>(task_data);
    try {
        // Every exception becomes a failed result, so `result` always holds a value before the
        // task returns.
        job->result.emplace(job->work());
    } catch (const std::exception& error) {
        job->result.emplace(zor::fail(error.what()));
    } catch (...) {
        job->result.emplace(zor::fail("unexpected failure"));
    }
    // The boolean only signals completion; the answer travels in job->result.
    g_task_return_boolean(task, TRUE);
}

void finish_job(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
    auto answer = std::move(*job->result);
    auto done = std::move(job->done);
    done(std::move(answer));
}

}  // namespace

void run_in_worker(std::function<zor::Result<zor::OperationOutput>()> work,
                   zor::OperationDone done) {
    auto* job = new Job{std::move(work), std::move(done), std::nullopt};
    auto task = GObjectHandle<GTask>::adopt(g_task_new(nullptr, nullptr, finish_job, nullptr));
    g_task_set_task_data(task.get(), job, [](gpointer data) { delete static_cast<Job*>(data); });
    g_task_run_in_thread(task.get(), run_job);
}

}  // namespace zor::services::fs
