// The editor features of other modules, registered by importing them here (one line each).
import '../ocr/RecognizeText';
import '../../translation/TranslateFeature';
import '../../translation/TextTranslation';
import '../scrolling/scrollingCapture';
