/*
 * Checks the properties that fuzz targets share and ends the run when one is broken. isUtf8 judges
 * bytes, while isWellFormed judges decoded texts. checkAcceptedReply uses both as it sends a reply
 * through JSON and back.
 */
#include "fuzz/FuzzChecks.h"

#include <QStringDecoder>

bool isUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder converts when its result becomes a QString, so this text has to be made before
    // hasError can tell.
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

bool isWellFormed(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A high surrogate and the low one after it are skipped together; one left alone reaches
        // the next test.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return true;
}

bool isWellFormed(const HostResponse& reply) {
    if (reply.message && !isWellFormed(*reply.message))
        return false;
    for (const QString& branch : reply.branches.value_or(QStringList{}))
        if (!isWellFormed(branch))
            return false;
    for (const HostJob& job : reply.jobs.value_or(QList<HostJob>{})) {
        if (!isWellFormed(job.id) || !isWellFormed(job.teammate) || !isWellFormed(job.branch) ||
            !isWellFormed(job.state.text()) || (job.message && !isWellFormed(*job.message)))
            return false;
    }
    return true;
}

void checkAcceptedReply(const HostResponse& reply) {
    fuzzCheck(isWellFormed(reply), "an accepted reply holds a lone surrogate");
    const QByteArray encoded = reply.toCompactJson();
    fuzzCheck(isUtf8(encoded), "a re-encoded reply is not UTF-8");
    const std::optional<HostResponse> again = HostResponse::decode(encoded);
    fuzzCheck(again.has_value(), "a re-encoded reply does not decode");
    fuzzCheck(*again == reply, "a re-encoded reply decodes to another reply");
}
