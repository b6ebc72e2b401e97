/*
 * Brings the stored jobs in line with what survived the previous worker. The stored boot identity
 * tells whether recorded process ids can still mean anything; each current or ending job is then
 * settled and saved in one transaction. The new identity is written last.
 */
#include "host-tool/Recovery.h"

#include "host-tool/BootIdentity.h"
#include "host-tool/ProcessGroup.h"
#include "host-tool/WorkerNote.h"

#include <QFile>

#include <csignal>

namespace Recovery {
namespace {
void recoverJob(Job& job, bool sameBoot) {
    // Only a group whose leader is the process recorded is ours to end.
    if (!sameBoot || (job.pgid && !ProcessGroup::stillOurs(*job.pgid, job.pgidStart))) {
        // With the group dropped here, nothing below can signal it, and a ready preview falls
        // through to the stopped case.
        job.pgid.reset();
        job.pgidStart.reset();
    }
    if (job.building()) {
        // Its worker died mid-build: end what is left of the step, then build once more.
        if (job.pgid)
            ProcessGroup::signal(*job.pgid, SIGKILL);
        job.pgid.reset();
        job.pgidStart.reset();
        job.port.reset();
        job.step = 0;
        // The first interruption finds `attempts` at 0 and queues the job again with 1; the next
        // finds 1 and fails it.
        if (job.attempts < 1) {
            job.state = JobState::queued;
            job.started = job.submitted;
            job.attempts += 1;
        } else {
            job.state = JobState::failed;
            job.message = u"The build was interrupted twice because the build host's "
                          "worker stopped unexpectedly. Submit it again."_qs;
        }
        workerNote(QStringLiteral("job %1 was interrupted; it is now %2").arg(job.id, job.state));
    } else if (job.state == JobState::ready && !job.ended &&
               !(job.pgid && ProcessGroup::alive(*job.pgid))) {
        // A ready job without a recorded group counts as stopped too, which covers previews from
        // before a restart.
        job.state = JobState::failed;
        job.message = u"The preview stopped."_qs;
        job.pgid.reset();
        job.pgidStart.reset();
    }
}
} // namespace

void run(JobStore& store, const HostToolPaths& paths) {
    const QString bootFile = paths.stateDir + u"/boot"_qs;
    QFile stored(bootFile);
    const QByteArray boot = bootIdentity();
    const bool sameBoot = stored.open(QIODevice::ReadOnly) && stored.readAll() == boot;
    stored.close();
    store.transaction([&] {
        QList<Job> jobs = store.currentJobs();
        jobs += store.endingJobs();
        for (Job& job : jobs) {
            recoverJob(job, sameBoot);
            store.save(job);
        }
    });
    // Written only after the transaction: if that throws, the old identity stays and the next run
    // again treats the groups as foreign.
    QFile write(bootFile);
    if (write.open(QIODevice::WriteOnly | QIODevice::Truncate))
        write.write(boot);
}

} // namespace Recovery
