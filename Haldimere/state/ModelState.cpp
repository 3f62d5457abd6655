// The model state's constructors, one per case.
#include "Haldimere/state/ModelState.h"

namespace haldimere::desktop {

// Each constructor starts from the default none state and sets only its case's payload, so other
// fields keep their defaults and equality depends on case and payload alone.
ModelState ModelState::checking(double fraction) {
    ModelState state;
    state.is = Case::checking;
    state.fraction = fraction;
    return state;
}

ModelState ModelState::loading(std::string name) {
    ModelState state;
    state.is = Case::loading;
    state.text = std::move(name);
    return state;
}

ModelState ModelState::ready(ModelCheck check) {
    ModelState state;
    state.is = Case::ready;
    state.check = std::move(check);
    return state;
}

// Failed reuses the text field that loading uses for the name; here it holds the message shown.
ModelState ModelState::failed(std::string message) {
    ModelState state;
    state.is = Case::failed;
    state.text = std::move(message);
    return state;
}

} // namespace haldimere::desktop
