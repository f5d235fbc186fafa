/*
 * Builds a new SttApiClient on each call, from the app's managed SttEndpoint if one exists, else
 * from the build-time service.
 */
#include "services/stt_endpoint.hpp"

namespace tavrin::services {

std::unique_ptr<SttApiClient> stt_client_for(const fw::AppHandle& app) {
    if (auto endpoint = app.try_state<SttEndpoint>()) {
        return std::make_unique<SttApiClient>(endpoint->base_url(), endpoint->settings());
    }
    return std::make_unique<SttApiClient>();
}

}  // namespace tavrin::services
