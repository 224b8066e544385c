#pragma once

// Text fields as a screen reader reads them. Qt 6.4 gives every offset of a Qt Quick text field
// an attribute run that ends at 0, and Orca speaks a line only by its runs: it read the field as
// empty whatever it held. Fields are published through Qt's own interface with that one answer
// corrected: the whole text is one run of default attributes. Main thread.
namespace accessibleText {

// Once per process, before the first field is published.
void install();

}  // namespace accessibleText
