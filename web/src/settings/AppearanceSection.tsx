// Appearance: theme, opacity, scale, corner style and reduced motion, applied live.
import { Row } from '../settings-kit/parts';
import { ProblemLine, Segmented, Slider, Switch } from '../ui';
import { CORNER_OPTIONS, THEME_OPTIONS } from './appearance';
import { useAppearance } from './useAppearance';

export function AppearanceSection() {
  const { appearance, ready, problem, preview, edit, save } = useAppearance();
  return (
    <section class="settings-section panel" aria-labelledby="settings-appearance">
      <h2 id="settings-appearance">外观</h2>
      <Row title="主题">
        <Segmented label="主题" disabled={!ready} value={appearance.theme} options={THEME_OPTIONS} onChange={(theme) => save((wanted) => ({ ...wanted, theme }))} />
      </Row>
      <Row title="不透明度">
        <Slider
          label="不透明度"
          min={50}
          max={100}
          step={1}
          unit="%"
          disabled={!ready}
          value={appearance.opacity}
          onInput={(opacity) => preview({ ...appearance, opacity })}
          onCommit={(opacity) => save((wanted) => ({ ...wanted, opacity }))}
        />
      </Row>
      <Row title="缩放">
        <Slider
          label="缩放"
          min={75}
          max={150}
          step={5}
          unit="%"
          disabled={!ready}
          value={appearance.scale}
          onInput={(scale) => edit({ ...appearance, scale })}
          onCommit={(scale) => save((wanted) => ({ ...wanted, scale }))}
        />
      </Row>
      <Row title="圆角">
        <Segmented
          label="圆角"
          disabled={!ready}
          value={appearance.cornerStyle}
          options={CORNER_OPTIONS}
          onChange={(cornerStyle) => save((wanted) => ({ ...wanted, cornerStyle }))}
        />
      </Row>
      <Row title="减少动效" hint="关闭界面里的过渡和动画。">
        <Switch label="减少动效" disabled={!ready} checked={appearance.reduceMotion} onChange={(reduceMotion) => save((wanted) => ({ ...wanted, reduceMotion }))} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}
