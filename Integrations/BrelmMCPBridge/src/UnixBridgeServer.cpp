// Implemented by its area's change.
