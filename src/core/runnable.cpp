#include <core/runnable>

// Out of line so that the class has one home for its virtual table.
TrelmRunnable::~TrelmRunnable() = default;
