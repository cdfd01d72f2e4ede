// The two icons compiled into the program: each a Windows icon with a
// 32 x 32 and a 16 x 16 image in 16 colours (4 bits per pixel), with a
// transparency mask.
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTest>

class TestIcons : public QObject {
    Q_OBJECT
private slots:
    void twoSixteenColourImagesWithMask_data();
    void twoSixteenColourImagesWithMask();
};

void TestIcons::twoSixteenColourImagesWithMask_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("main icon") << ":/icons/vireluce.ico";
    QTest::newRow("About's icon") << ":/icons/about.ico";
}

void TestIcons::twoSixteenColourImagesWithMask()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    QCOMPARE(data.left(6), QByteArray("\0\0\1\0\2\0", 6)); // an icon file with two images
    QList<int> sizes;
    for (int i = 0; i < 2; ++i) {
        const char *entry = data.constData() + 6 + 16 * i;
        sizes << quint8(entry[0]);
        QCOMPARE(quint8(entry[2]), quint8(16)); // colours in the palette
        QCOMPARE(quint8(entry[6]), quint8(4));  // bits per pixel
    }
    QCOMPARE(sizes, QList<int>({32, 16}));

    QBuffer buffer;
    buffer.setData(data);
    QImageReader reader(&buffer, "ico");
    QCOMPARE(reader.imageCount(), 2);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QCOMPARE(image.width(), sizes[i]);
        // The mask leaves a corner clear and most of the picture opaque.
        QCOMPARE(qAlpha(image.pixel(image.width() - 1, image.height() - 1)), 0);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) == 255;
        QVERIFY(opaque > image.width() * image.height() / 3);
    }
}

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
