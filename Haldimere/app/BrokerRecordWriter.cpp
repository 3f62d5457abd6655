// BrokerRecordWriter: one blocking exchange with the broker; records are small and the broker
// answers once the file is in place.
#include "Haldimere/app/BrokerRecordWriter.h"

namespace haldimere::desktop {

BrokerRecordWriter::BrokerRecordWriter(std::shared_ptr<LaunchBroker> broker)
    : broker_(std::move(broker)) {}

void BrokerRecordWriter::checkPlace(const std::filesystem::path& path) {
    try {
        broker_->checkRecordPlace(path.string());
    } catch (const LaunchError& error) {
        throw RecordWriteError(std::string("Couldn't save the session record: ") + error.what());
    }
}

void BrokerRecordWriter::write(const std::filesystem::path& path, const std::string& bytes) {
    try {
        broker_->saveRecord(path.string(), bytes);
    } catch (const LaunchError& error) {
        throw RecordWriteError(std::string("Couldn't save the session record: ") + error.what());
    }
}

} // namespace haldimere::desktop
