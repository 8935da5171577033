#include "bandwidthprocthread.h"

BandwidthProcThread::BandwidthProcThread(QStringList args_, std::optional<QString> cwd_,
                                         std::optional<QProcessEnvironment> env_)
    : QThread(nullptr), args(std::move(args_)), cwd(std::move(cwd_)), env(std::move(env_)) {}

void BandwidthProcThread::run() {
    emit log_line(QStringLiteral("[runner error] not implemented yet"));
    emit finished(-1);
}
