/*
 * Copies model parameters to and from flat vectors, either all of them or those of one kind, one
 * index at a time. Each transfer begins at the caller's start position and returns the position
 * after its last entry, so calls can be chained to pack several groups into one vector. The
 * vectors are neither resized nor bounds-checked here, so the caller must size them first.
 */
#include "geometry/model.h"

namespace strell {

Model::~Model() = default;

int Model::countOfKind(int kind) const {
    int count = 0;
    const int n = numParameters();
    for (int i = 0; i < n; ++i)
        if (parameterKind(i) == kind) ++count;
    return count;
}

int Model::numKind0Parameters() const { return countOfKind(0); }

int Model::numKind1Parameters() const { return countOfKind(1); }

int Model::getParametersOfKind(std::vector<double>& out, int start, int kind) const {
    const int n = numParameters();
    int pos = start;
    // Matches are packed without gaps in index order: for kinds 0, 1, 0 and start 5, kind 0 fills
    // entries 5 and 6 and returns 7.
    for (int i = 0; i < n; ++i)
        if (parameterKind(i) == kind) out[static_cast<std::size_t>(pos++)] = parameter(i);
    return pos;
}

int Model::setParametersOfKind(const std::vector<double>& in, int start, int kind) {
    const int n = numParameters();
    int pos = start;
    for (int i = 0; i < n; ++i)
        if (parameterKind(i) == kind) setParameter(i, in[static_cast<std::size_t>(pos++)]);
    return pos;
}

int Model::getKind0Parameters(std::vector<double>& out, int start) const {
    return getParametersOfKind(out, start, 0);
}

int Model::setKind0Parameters(const std::vector<double>& in, int start) {
    return setParametersOfKind(in, start, 0);
}

int Model::getKind1Parameters(std::vector<double>& out, int start) const {
    return getParametersOfKind(out, start, 1);
}

int Model::setKind1Parameters(const std::vector<double>& in, int start) {
    return setParametersOfKind(in, start, 1);
}

int Model::getParameters(std::vector<double>& out, int start) const {
    const int n = numParameters();
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(start + i)] = parameter(i);
    return n > 0 ? start + n : start;
}

int Model::setParameters(const std::vector<double>& in, int start) {
    const int n = numParameters();
    for (int i = 0; i < n; ++i) setParameter(i, in[static_cast<std::size_t>(start + i)]);
    return n > 0 ? start + n : start;
}

}  // namespace strell
