// Image maps: smooth corrections of image positions, each a pair of
// tensor-product uniform B-splines (one for u, one for v) over one rectangle.
#pragma once

#include <vector>

#include "calibration/camera.h"
#include "geometry/array2.h"

namespace strell {

// The definition domain of a spline; a coordinate counts only when its flag
// is set.
struct Rect {
    double topLeftX = 0.0;
    double topLeftY = 0.0;
    double bottomRightX = 0.0;
    double bottomRightY = 0.0;
    bool topLeftXSet = false;
    bool topLeftYSet = false;
    bool bottomRightXSet = false;
    bool bottomRightYSet = false;

    Rect() = default;
    // A domain with all four coordinates set.
    Rect(double tlx, double tly, double brx, double bry)
        : topLeftX(tlx), topLeftY(tly), bottomRightX(brx), bottomRightY(bry),
          topLeftXSet(true), topLeftYSet(true), bottomRightXSet(true), bottomRightYSet(true) {}

    bool isFullySet() const {
        return topLeftXSet && topLeftYSet && bottomRightXSet && bottomRightYSet;
    }
    // Not fully set, or of zero or negative width or height.
    bool isEmpty() const {
        return !isFullySet() || !(bottomRightX - topLeftX > 0.0) ||
               !(bottomRightY - topLeftY > 0.0);
    }
};

// The weights of the spline basis at one point: (degree + 1)² products of the
// x and y weights with the flat coefficient index each belongs to.
struct BasisWeights {
    static constexpr int maxCount = 36;
    int ix = 0;
    int iy = 0;
    int count = 0;
    double weight[maxCount];
    int index[maxCount];
};

// The basis of a uniform tensor-product B-spline of degree 0 to 5.
class BSpline2 {
public:
    explicit BSpline2(int degree);
    // Counts below 1 take the other count when that one is at least 1, both
    // become 0 otherwise.
    BSpline2(int degree, const Rect& domain, int nx, int ny);
    BSpline2(const BSpline2&) = default;
    BSpline2& operator=(const BSpline2& other);
    virtual ~BSpline2() = default;

    void setDomain(const Rect& domain);
    // Stores the counts unchanged and recomputes the knot steps.
    virtual void setIntervals(int nx, int ny);

    // True when degree, nx or ny is negative or the domain is not fully set.
    bool isUndefined() const;

    // The basis at p: mode 1 gives ∂/∂x, mode 2 ∂/∂y, every other mode the
    // values. False outside the domain (bounds included) and on a basis that
    // cannot be evaluated (no full or finite domain, zero step, degree above
    // 5, an interval count below 1).
    bool basis(const Point2& p, int mode, BasisWeights& out) const;

    int degree() const { return degree_; }
    int nx() const { return nx_; }
    int ny() const { return ny_; }
    const Rect& domain() const { return domain_; }
    double stepX() const { return stepX_; }
    double stepY() const { return stepY_; }

    // The weights of degree n at fraction t of an interval (derivative weights
    // with respect to t when derivative is set); n + 1 values into w.
    static void weights(int n, double t, bool derivative, double* w);

protected:
    void updateSteps();

    int degree_;
    int nx_;
    int ny_;
    Rect domain_;
    double stepX_;
    double stepY_;
};

// A spline: the basis and its coefficient grid of (degree + nx) rows (x) by
// (degree + ny) columns (y), negative values counted as 0.
class Spline2 : public BSpline2 {
public:
    explicit Spline2(int degree);
    // A zero grid sized for the normalized counts. Throws std::length_error
    // when the grid would not fit the array's 32-bit sizes.
    Spline2(int degree, const Rect& domain, int nx, int ny);
    Spline2(const Spline2& other);
    Spline2& operator=(const Spline2& other);
    ~Spline2() override = default;

    void setIntervals(int nx, int ny) override;
    // Sizes the grid for the current degree and counts and zeroes it.
    void resizeCoefficients();

    // The spline's value (or derivative, by mode) at p; 0 with ok false where
    // the basis fails. cell receives the interval indices when given.
    double evaluate(const Point2& p, int mode, bool* ok = nullptr, int* cellX = nullptr,
                    int* cellY = nullptr) const;

    int rows() const;
    int columns() const;
    // Number of coefficients, rows × columns.
    long long coefficientCount() const;
    // Writes the coefficients row by row into values[start...]; the caller
    // sizes the vector.
    void getCoefficients(std::vector<double>& values, std::size_t start) const;
    // Fills the grid row by row from values[start...]; the caller makes sure
    // enough values follow start.
    void setCoefficients(const std::vector<double>& values, std::size_t start);
    double coefficient(int row, int column) const;
    void setCoefficient(int row, int column, double value);

private:
    Array2<double> grid_;
};

// A pair of cubic splines: u, then v, over one domain.
class ImageMap {
public:
    // A null map.
    ImageMap();
    ImageMap(const Spline2& u, const Spline2& v);

    // (u, v) at p. A point outside the u spline's domain gives (0, 0) and
    // ok false; inside it but outside the v spline's, (u, 0) and ok false.
    Point2 map(const Point2& p, bool* ok = nullptr) const;

    // True when the map cannot serve: a spline undefined, degrees, domains or
    // counts that disagree.
    bool isNull() const;

    const Spline2& u() const { return u_; }
    const Spline2& v() const { return v_; }

private:
    Spline2 u_;
    Spline2 v_;
};

}  // namespace strell
