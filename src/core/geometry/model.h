// A geometric model seen as a numbered list of double parameters, each with
// an integer kind (0 or 1 are the kinds that can be counted and selected),
// so generic code can read and write all parameters, or those of one kind,
// through a flat vector. Indices are not checked; vectors are not resized.
#pragma once

#include <vector>

namespace strell {

class Model {
public:
    virtual ~Model();

    virtual int numKind0Parameters() const;
    virtual int numKind1Parameters() const;
    // Write or read the parameters of one kind in parameter order from
    // position start on; return the position after the last one.
    virtual int getKind0Parameters(std::vector<double>& out, int start) const;
    virtual int setKind0Parameters(const std::vector<double>& in, int start);
    virtual int getKind1Parameters(std::vector<double>& out, int start) const;
    virtual int setKind1Parameters(const std::vector<double>& in, int start);
    // All parameters; return start + numParameters().
    virtual int getParameters(std::vector<double>& out, int start) const;
    virtual int setParameters(const std::vector<double>& in, int start);

    virtual int numParameters() const = 0;
    virtual int parameterKind(int i) const = 0;
    virtual void setParameterKind(int i, int kind) = 0;
    virtual double parameter(int i) const = 0;
    virtual void setParameter(int i, double value) = 0;

    int getParametersOfKind(std::vector<double>& out, int start, int kind) const;
    int setParametersOfKind(const std::vector<double>& in, int start, int kind);

private:
    int countOfKind(int kind) const;
};

}  // namespace strell
