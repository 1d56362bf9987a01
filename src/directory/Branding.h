#pragma once
// What a reseller's files beside the program change in the main window: brand.ini (section
// BRAND) gives texts and their colour, brand.ico/.bmp/.gif/.jpg/.png the logo (brand.ico also
// the window icon), bckgrnd.jpg/.png the picture under the connect button.
#include <QColor>
#include <QPixmap>
#include <QString>
#include <optional>

struct Branding {
    QString windowCaption;
    QString title;
    QString userText;
    QString adminText;
    QString buttonCaption;
    QString exitCaption;
    std::optional<QColor> textColour;
    QPixmap logo;        // the last picture file that loads
    QString iconFile;    // brand.ico when it exists
    QPixmap background;  // the last background file that loads
};

// Reads the files in programDir; what is missing stays empty.
Branding loadBranding(const QString& programDir);

// A brand file's text colour: "$AARRGGBB" or a standard colour name with or without its "cl"
// ("Red", "clRed"), without regard to case.
bool brandColour(const QString& text, QColor& out);
